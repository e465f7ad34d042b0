/*
 * Builds the main window by filling a configuration with callbacks and handing it to the shell.
 * Navigations go to the guard and page-load events to the watchdog. A page process that ends is
 * answered with a reload or, after too many ends, with the offline page; one that stops answering
 * starts a timer that ends it. The callbacks outlive the function that creates them, so they keep
 * their state in copies and shared pointers. Work that starts on other threads is posted to the
 * main thread before it touches the window.
 */
#include "lib/main_window.h"

#include <chrono>
#include <deque>
#include <future>
#include <optional>

#include "runtime/ascii.h"
#include "context/environment.h"
#include "lib/fallback_page.h"
#include "runtime/log.h"
#include "runtime/redact_url.h"
#include "platform/web_view.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {

constexpr std::string_view kTarget = "desktop_lib";

// Long enough for a busy loop, short enough that a stuck one does not hold a watchdog forever.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

// Keeps the label instead of a window pointer and looks the window up for each operation, so a
// window that is gone gives an error and not a dangling pointer. The App is held by reference and
// must outlive this object.
class AppWatchedWindow final : public WatchedWindow {
 public:
  AppWatchedWindow(shell::App& app, std::string label) : app_(app), label_(std::move(label)) {}

  Result<std::string> current_url() override {
    return on_main<std::string>([](shell::Window& w) -> Result<std::string> { return w.url(); });
  }

  Status navigate(const std::string& url) override {
    // on_main needs a value type to carry, so bool stands in for "done". The address is captured
    // by copy because the operation can run after the caller has stopped waiting.
    auto r = on_main<bool>([url](shell::Window& w) -> Result<bool> {
      if (auto done = w.navigate(url); !done.ok()) return Err(done.error());
      return true;
    });
    if (!r.ok()) return Err(r.error());
    return {};
  }

 private:
  template <class T>
  Result<T> on_main(std::function<Result<T>(shell::Window&)> op) {
    auto run = [this, op]() -> Result<T> {
      auto* window = app_.window(label_);
      if (!window) return Err("window not found: " + label_);
      return op(*window);
    };
    // On the main thread the work runs directly. Posting it and then waiting would block the very
    // thread that has to run it, until the wait times out.
    if (app_.on_main_thread()) return run();
    // Shared with the posted task, which may set the result after the wait below has given up and
    // this frame is gone.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    app_.run_on_main([promise, run] { promise->set_value(run()); });
    // A timeout does not cancel the task: after this error the operation can still be carried out
    // later.
    if (future.wait_for(kMainThreadWait) != std::future_status::ready)
      return Err(std::string("main thread did not answer"));
    return future.get();
  }

  shell::App& app_;
  std::string label_;
};

// Counts the ends of the main window's page process within a sliding window of time.
class PageEnds {
 public:
  explicit PageEnds(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

  // Notes one more end; true while the window may load the web application again.
  bool note_end() {
    auto now = clock_->now();
    while (!ends_.empty() && now - ends_.front() >= kPageEndWindow) ends_.pop_front();
    ends_.push_back(now);
    // Ends at 0, 20 and 40 s leave three entries, more than the limit of two, so the third returns
    // false. Had the third come at 70 s, the entry from 0 s would have been dropped and the answer
    // would be true. Refused ends are counted too.
    return ends_.size() <= kPageReloadsAfterEnd;
  }
  // The count as the latest note_end left it; old entries are not dropped here.
  std::size_t recent() const { return ends_.size(); }

 private:
  std::shared_ptr<runtime::Clock> clock_;
  std::deque<runtime::Clock::time_point> ends_;
};

// The page the window showed when it is one of the service's own, else the web application.
std::string page_to_reload(const NavigationSettings& settings, const std::string& shown) {
  auto origin = parse_origin(shown);
  // The guard also allows data:, blob: and about: addresses. The scheme test keeps those out, so
  // an end while the offline page is showing leads back to the web application and not to the
  // offline page again.
  bool own = origin.ok() && (origin.value().scheme == "https" || origin.value().scheme == "http") &&
             decide_navigation(settings, shown) == NavigationDecision::Allow;
  return own ? shown : settings.web_app_url;
}

// The main window's page process not answering: since when, and which spell of it (main thread).
struct Hang {
  // Raised on every responsiveness report, so a timer can tell that its own spell is over.
  std::uint64_t generation = 0;
  std::optional<runtime::Clock::time_point> since;
};

boost::asio::awaitable<void> end_hung_page(shell::App& app, std::shared_ptr<Hang> hang,
                                           std::shared_ptr<runtime::Clock> clock,
                                           std::uint64_t generation) {
  co_await clock->sleep(kPageHangLimit);
  app.run_on_main([&app, hang, clock, generation] {
    auto* window = app.window(kMainWindowLabel);
    // The state may have changed during the sleep. The page is left alone if the window is gone or
    // hidden, a newer report has come in, or this spell has already been dealt with.
    if (!window || hang->generation != generation || !hang->since || !window->is_visible()) return;
    auto hung = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - *hang->since);
    log::error(kTarget, "main window web process not answering for {} s url={}, ending it",
               hung.count(), runtime::url_for_log(window->url()));
    // Closes the spell before the process is ended. Loading a page again is left to the
    // process-ended handler in create_main_window.
    hang->since.reset();
    if (auto ended = window->web_view().terminate_web_process(); !ended.ok())
      log::error(kTarget, "failed to end the main window web process: {}", ended.error());
  });
}

}  // namespace

std::string window_title(std::string_view api_base_url) {
  auto env = context::detect_environment(api_base_url);
  if (env == "production") return "Kestrum Agorix";
  return "Kestrum Agorix - " + std::string(env);
}

std::shared_ptr<WatchedWindow> watched_window(shell::App& app, std::string label) {
  return std::make_shared<AppWatchedWindow>(app, std::move(label));
}

Result<MainWindow> create_main_window(shell::App& app, MainWindowOptions options) {
  if (auto parsed = parse_origin(options.settings.web_app_url); !parsed.ok())
    return Err("invalid web application url: " + parsed.error());

  MainWindow result;
  // The callbacks below capture copies of this context, so its fields must be filled before them;
  // one set later would be missing there. The copies still share one counter and one clock through
  // their pointers.
  auto& ctx = result.watchdog;
  ctx.window = watched_window(app, std::string(kMainWindowLabel));
  ctx.fallback_url = offline_fallback_url(options.settings.web_app_url);
  ctx.counter = std::make_shared<NavigationCounter>(0);
  ctx.clock = options.clock ? options.clock : std::make_shared<runtime::SystemClock>();
  ctx.spawn = options.spawn;

  shell::WindowConfig config;
  config.label = std::string(kMainWindowLabel);
  config.title = options.title;
  config.url = options.settings.web_app_url;
  config.width = kMainWindowWidth;
  config.height = kMainWindowHeight;
  config.min_width = kMainWindowMinWidth;
  config.min_height = kMainWindowMinHeight;
  config.data_dir = options.data_dir;
  config.initialization_scripts = {std::string(blank_screen_watchdog_script())};
  config.on_navigation = [settings = options.settings](shell::Window& window,
                                                       const std::string& url) {
    return navigation_guard(settings, url, [&window](const std::string& target) {
      return window.owner().open_url(target);
    });
  };
  // A frame of a host the guard does not admit simply stays empty: nothing opens for it.
  config.admits_frame = [settings = options.settings](shell::Window&, const std::string& url) {
    return decide_navigation(settings, url) == NavigationDecision::Allow;
  };
  config.on_new_window = [](shell::Window& window, const std::string& url) {
    if (!opens_in_system_handler(url)) return;
    if (auto opened = window.owner().open_url(url); !opened.ok())
      log::error(kTarget, "failed to open external url in system browser: {}", opened.error());
  };
  config.on_refused_navigation = [](shell::Window&, const std::string& url) {
    log::info(kTarget, "blocked webview navigation the user did not start, dropping: {}",
              runtime::url_for_log(url));
  };
  // Outside the engine's own signal: the window starts a new page process for the load.
  auto ends = std::make_shared<PageEnds>(ctx.clock);
  config.on_web_process_ended = [&app, ends, ctx, settings = options.settings](
                                    shell::Window& window, platform::WebProcessEnd reason) {
    std::string shown = window.url();
    // Records the end as well as judging it, so it must be called exactly once for each end.
    bool reload = ends->note_end();
    auto why = platform::web_process_end_name(reason);
    if (reload) {
      log::error(kTarget, "main window web process ended reason={} url={}, loading the page again",
                 why, runtime::url_for_log(shown));
    } else {
      log::error(kTarget,
                 "main window web process ended reason={} url={}, {} times within {} s: showing "
                 "the offline fallback page",
                 why, runtime::url_for_log(shown), ends->recent(), kPageEndWindow.count());
    }
    std::string target = reload ? page_to_reload(settings, shown) : ctx.fallback_url;
    // The window is looked up again by label when the task runs, because it may have been closed
    // in the meantime.
    app.run_on_main([&app, target] {
      auto* main = app.window(kMainWindowLabel);
      if (!main) return;
      if (auto done = main->navigate(target); !done.ok())
        log::error(kTarget, "failed to load the page again: {}", done.error());
    });
  };
  auto hang = std::make_shared<Hang>();
  config.on_responsiveness = [&app, hang, ctx](shell::Window& window, bool responsive) {
    // Reports in both directions count. A hang starts spell 1 and its timer; an answer after 10 s
    // makes it spell 2, so the timer that wakes at 30 s finds 1 against 2 and does nothing.
    ++hang->generation;
    hang->since.reset();
    // A hidden window starts no timer, and without a spawner there is nothing to run one on.
    if (responsive || !window.is_visible() || !ctx.spawn) return;
    hang->since = ctx.clock->now();
    ctx.spawn(end_hung_page(app, hang, ctx.clock, hang->generation));
  };
  config.on_page_load = [ctx](shell::Window&, const std::string& url, shell::PageLoad event) {
    on_page_load(
        ctx, url,
        event == shell::PageLoad::Started ? PageLoadEvent::Started : PageLoadEvent::Finished);
  };

  auto window = app.create_window(std::move(config));
  if (!window.ok()) return Err(window.error());
  result.window = window.value();
  return result;
}

bool opens_in_system_handler(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  // Only the text before the first colon is compared, in lower case: "MAILTO:x" passes, while
  // "file:x" and text without a colon do not.
  auto scheme = runtime::ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

void spawn_never_started_watchdog(shell::App& app, const WatchdogContext& context) {
  if (!context.spawn) return;
  // The context is copied into the task, which may run after the caller's reference has ended.
  app.run_on_main([context] { context.spawn(navigation_never_started_watchdog(context)); });
}

// The on-top flag is cleared right after it is set, which lifts the window without pinning it.
// With those two calls swapped it would stay above all others.
void bring_to_foreground(shell::Window& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
  (void)window.set_always_on_top(true);
  (void)window.set_always_on_top(false);
}

}  // namespace desktop::lib
