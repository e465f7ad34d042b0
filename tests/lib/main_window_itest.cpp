// The main window as the program builds it, in a real WebKit window under Xvfb against a loopback
// page server: what frames and the user's clicks may open, pages coming back from history, and a
// page whose process is killed. The opener records instead of starting a browser.
#include <gtk/gtk.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "fakes/child_processes.h"
#include "fakes/glib_loop.h"
#include "fakes/page_window.h"
#include "lib/main_window.h"
#include "platform/linux/webkit_processes.h"
#include "runtime/runtime.h"
#include "platform/fake/fake_platform.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "shell/page_bridge.h"

namespace desktop::lib {
namespace {

using nlohmann::json;

// Each page reports through the bridge; a report that is never answered never arrives.
constexpr const char* kReport = R"JS(<script>
  function report(name, value) {
    return window.__KESTRUM__.core.invoke('report', { name: name, value: value });
  }
</script>)JS";

// Three ways a frame moves without the user: a redirect, its own script, a form of the top
// document aimed at it. Each target is a host the guard does not admit.
constexpr const char* kFramesPage = R"HTML(<!doctype html><html><body>
<iframe src="/redirect-out"></iframe>
<iframe src="/moves-itself"></iframe>
<iframe name="sink" src="/plain"></iframe>
<form id="f" target="sink" method="post" action="http://blocked.invalid/form"></form>
<script>
  window.addEventListener('load', function () {
    document.getElementById('f').submit();
    report('loaded', true);
  });
</script></body></html>)HTML";

constexpr const char* kMovesItselfPage = R"HTML(<!doctype html><html><body><script>
  location.href = 'http://blocked.invalid/self';
</script></body></html>)HTML";

// Two links over the whole window: the left half in place, the right half in a new window.
constexpr const char* kLinksPage = R"HTML(<!doctype html><html><body style="margin:0">
<a href="http://elsewhere.invalid/page"
   style="position:fixed;left:0;top:0;width:50%;height:100%;display:block">here</a>
<a href="http://elsewhere.invalid/blank" target="_blank"
   style="position:fixed;left:50%;top:0;width:50%;height:100%;display:block">there</a>
<script>report('loaded', true);</script></body></html>)HTML";

// A link over the whole window to a page of the service that redirects elsewhere.
constexpr const char* kRedirectLinkPage = R"HTML(<!doctype html><html><body style="margin:0">
<a href="/redirect-out"
   style="position:fixed;left:0;top:0;width:100%;height:100%;display:block">sign in</a>
<script>report('loaded', true);</script></body></html>)HTML";

// Counts its visits in the session; the first leaves by a full load, the page there goes back.
constexpr const char* kHistoryPage = R"HTML(<!doctype html><html><body><script>
  window.addEventListener('pageshow', function (event) {
    var visit = Number(sessionStorage.getItem('visits') || 0) + 1;
    sessionStorage.setItem('visits', String(visit));
    report('visit-' + visit, { persisted: event.persisted }).then(function () {
      if (visit === 1) location.href = '/back';
    });
  });
</script></body></html>)HTML";

constexpr const char* kBackPage = R"HTML(<!doctype html><html><body><script>
  report('away', true).then(function () { history.back(); });
</script></body></html>)HTML";

constexpr const char* kCountedPage = R"HTML(<!doctype html><html><body><script>
  report('page', true);
</script></body></html>)HTML";

// Reports, then runs a script that never returns; the page's next loads are ordinary.
constexpr const char* kHangingPage = R"HTML(<!doctype html><html><body><script>
  report('page', true).then(function () { setTimeout(function () { for (;;) {} }, 100); });
</script></body></html>)HTML";

// Loads of the pages that count them.
struct Counts {
  std::atomic<int> counted_loads{0};
  std::atomic<int> hanging_served{0};
};

// The test pages, each after the report script.
void serve_test_pages(httplib::Server& server, Counts& counts) {
  auto page = [](std::string html) {
    return [html = kReport + std::move(html)](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html");
    };
  };
  server.Get("/frames", page(kFramesPage));
  server.Get("/moves-itself", page(kMovesItselfPage));
  server.Get("/plain", page("<p>plain</p>"));
  server.Get("/redirect-out", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://blocked.invalid/redirected", 302);
  });
  server.Get("/links", page(kLinksPage));
  server.Get("/redirect-link", page(kRedirectLinkPage));
  server.Get("/history", page(kHistoryPage));
  server.Get("/back", page(kBackPage));
  server.Get("/counted", [&counts, page = page(kCountedPage)](const httplib::Request& req,
                                                              httplib::Response& res) {
    ++counts.counted_loads;
    page(req, res);
  });
  server.Get("/hangs-once", [&counts, hangs = page(kHangingPage), counted = page(kCountedPage)](
                                const httplib::Request& req, httplib::Response& res) {
    (counts.hanging_served++ == 0 ? hangs : counted)(req, res);
  });
}

struct LogLines : log::Sink {
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(record.message);
  }
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mutex);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

bool wait_for(const std::function<bool()>& done) {
  return fakes::run_loop_until(done);
}

// The window's web view widget, found among the toplevels.
GtkWidget* find_web_view(GtkWidget* widget) {
  if (g_str_has_prefix(G_OBJECT_TYPE_NAME(widget), "WebKitWebView")) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

GtkWidget* main_web_view() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* t = toplevels; t && !found; t = t->next)
    if (gtk_widget_get_visible(GTK_WIDGET(t->data))) found = find_web_view(GTK_WIDGET(t->data));
  g_list_free(toplevels);
  return found;
}

// A press and release of the first button, as the windowing system delivers a user's click.
void click(GtkWidget* view, double x, double y) {
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    gdk_event_set_device(event, pointer);
    gtk_widget_event(view, event);
    gdk_event_free(event);
  }
}

// The web content processes this test process started.
std::vector<pid_t> web_processes() {
  return fakes::children_named(::getpid(), fakes::kWebProcessName);
}

struct MainWindowPage : ::testing::Test, fakes::PageWindow {
  Counts counts;
  std::shared_ptr<LogLines> logged = std::make_shared<LogLines>();

  MainWindowPage() {
    log::add_sink(logged);
    serve_test_pages(pages.server, counts);
    start();
  }
  ~MainWindowPage() override {
    log::remove_sink(logged);
    close();
  }

  // The program's main window on `path`, in local development (loopback is admitted).
  void open(const std::string& path, std::function<void(boost::asio::awaitable<void>)> spawn = {}) {
    MainWindowOptions options;
    options.settings.web_app_url = url(path);
    options.spawn = spawn ? std::move(spawn) : [](boost::asio::awaitable<void>) {};
    auto created = create_main_window(*app, std::move(options));
    ASSERT_TRUE(created.ok()) << created.error();
  }
};

TEST_F(MainWindowPage, AFrameThatIsRedirectedMovesItselfOrIsPostedIntoOpensNothing) {
  open("/frames");
  ASSERT_TRUE(reported("loaded"));
  constexpr std::string_view kRefused = "blocked webview navigation the user did not start";
  ASSERT_TRUE(wait_for([&] { return logged->count(kRefused) >= 3; })) << logged->count(kRefused);
  for (const char* path : {"/redirected", "/self", "/form"})
    EXPECT_EQ(logged->count(std::string("blocked.invalid") + path), 1u) << path;
  EXPECT_EQ(logged->count("opening in system browser"), 0u);
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_EQ(app->window(kMainWindowLabel)->url(), url("/frames"));
}

TEST_F(MainWindowPage, AUsersClickOnALinkToAHostNotAdmittedOpensItInTheBrowser) {
  open("/links");
  ASSERT_TRUE(reported("loaded"));
  GtkWidget* view = main_web_view();
  ASSERT_NE(view, nullptr);
  int width = gtk_widget_get_allocated_width(view);
  int height = gtk_widget_get_allocated_height(view);
  click(view, width / 4.0, height / 2.0);
  ASSERT_TRUE(wait_for([&] { return opener->opened.size() >= 1; }));
  click(view, width * 3 / 4.0, height / 2.0);
  ASSERT_TRUE(wait_for([&] { return opener->opened.size() >= 2; }));
  EXPECT_EQ(opener->opened, (std::vector<std::string>{"http://elsewhere.invalid/page",
                                                      "http://elsewhere.invalid/blank"}));
  EXPECT_EQ(logged->count("opening in system browser"), 1u);
  EXPECT_EQ(app->window(kMainWindowLabel)->url(), url("/links"));
}

// A sign-in through another host goes this way: the user's click, then the service's redirect.
TEST_F(MainWindowPage, ARedirectOfALoadTheUserStartedOpensItsTargetInTheBrowser) {
  open("/redirect-link");
  ASSERT_TRUE(reported("loaded"));
  GtkWidget* view = main_web_view();
  ASSERT_NE(view, nullptr);
  click(view, 20, 20);
  ASSERT_TRUE(wait_for([&] { return !opener->opened.empty(); }));
  EXPECT_EQ(opener->opened, std::vector<std::string>{"http://blocked.invalid/redirected"});
}

// Kept from the back/forward cache, the page would come back with its retired bridge token and
// its second report would never be answered.
TEST_F(MainWindowPage, APageLeftByAFullLoadAndComeBackByHistoryGetsAnswers) {
  open("/history");
  ASSERT_TRUE(reported("visit-1"));
  ASSERT_TRUE(reported("away"));
  EXPECT_TRUE(reported("visit-2")) << json(reports).dump();
}

TEST_F(MainWindowPage, AKilledPageComesBackUntilItKeepsDyingThenTheFallbackShows) {
  open("/counted");
  ASSERT_TRUE(reported("page"));
  for (std::size_t end = 1; end <= kPageReloadsAfterEnd + 1; ++end) {
    auto* window = app->window(kMainWindowLabel);
    ASSERT_TRUE(wait_for([] { return !web_processes().empty(); }));
    for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for([&] { return logged->count("main window web process ended") >= end; }));
    if (end <= kPageReloadsAfterEnd) {
      // No page runs scripts until the new one is there; then it reports again.
      EXPECT_EQ(logged->count("reason=crashed"), end);
      ASSERT_TRUE(wait_for([&] { return counts.counted_loads == int(end) + 1; }));
      ASSERT_TRUE(wait_for(
          [&] { return std::count(reports.begin(), reports.end(), "page") == long(end) + 1; }));
      EXPECT_TRUE(window->eval("1").ok());
    }
  }
  ASSERT_TRUE(wait_for([&] { return app->window(kMainWindowLabel)->url().starts_with("data:"); }));
  EXPECT_EQ(logged->count("showing the offline fallback page"), 1u);
  EXPECT_EQ(counts.counted_loads, int(kPageReloadsAfterEnd) + 1);
}

// Nothing touches the window while its page loops: the window finds out by itself, ends the page's
// process after 30 s and loads the page again.
TEST_F(MainWindowPage, APageWhoseScriptNeverReturnsIsEndedAndLoadedAgain) {
  auto tasks = std::make_shared<runtime::Runtime>(
      runtime::RuntimeOptions{.name = "watchdogs", .threads = 1});
  open("/hangs-once?user=secret",
       [tasks](boost::asio::awaitable<void> task) { tasks->spawn(std::move(task)); });
  ASSERT_TRUE(reported("page"));
  const auto hung_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      fakes::run_loop_until([&] { return std::count(reports.begin(), reports.end(), "page") == 2; },
                            std::chrono::seconds(90)));
  EXPECT_LT(std::chrono::steady_clock::now() - hung_at, std::chrono::seconds(40));
  EXPECT_EQ(logged->count("main window web process not answering for 3"), 1u);
  EXPECT_EQ(logged->count("not answering"), 1u);
  EXPECT_EQ(logged->count("reason=terminated-by-api"), 1u);
  EXPECT_EQ(logged->count("secret"), 0u);
  EXPECT_EQ(counts.hanging_served, 2);
}

// Waits, without a turn of the main loop, until every process of `pids` has ended.
bool wait_ended(const std::vector<pid_t>& pids) {
  std::vector<struct pollfd> ends;
  for (pid_t pid : pids) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ends.push_back({fd, POLLIN, 0});
  }
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  bool all = true;
  for (auto& end : ends) {
    all = all && ::poll(&end, 1, 10000) == 1;
    ::close(end.fd);
  }
  return all;
}

// A page process killed at launch, before it told the engine its pid, at several moments after it
// appeared: each time the program lives on and the page comes back.
TEST(WebViewPage, APageProcessKilledAtLaunchIsAnEndLikeAnyOther) {
  Counts counts;
  fakes::PageWindow page;
  serve_test_pages(page.pages.server, counts);
  page.start();
  shell::App& app = *page.app;
  std::vector<platform::WebProcessEnd> ends;
  shell::WindowConfig config;
  config.label = "main";
  config.url = page.url("/plain");
  config.on_web_process_ended = [&](shell::Window& window, platform::WebProcessEnd reason) {
    ends.push_back(reason);
    EXPECT_TRUE(window.navigate(page.url("/plain")).ok());
  };
  int loads = 0;
  std::size_t ends_at_last_load = 0;  // a load counts only once it follows the ends awaited
  config.on_page_load = [&](shell::Window&, const std::string&, shell::PageLoad event) {
    if (event != shell::PageLoad::Finished) return;
    ++loads;
    ends_at_last_load = ends.size();
  };
  auto window = app.create_window(config);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(wait_for([&] { return loads == 1 && !web_processes().empty(); }));
  const auto early_before = platform::linux::engine_processes::early_deaths();
  for (int moment_ms : {0, 10, 30, 60, 100, 200, 300, 500}) {
    SCOPED_TRACE(moment_ms);
    const auto ends_before = ends.size();
    auto running = web_processes();
    for (pid_t pid : running) ::kill(pid, SIGKILL);
    // The page's new process, as soon as it shows.
    pid_t launched = 0;
    ASSERT_TRUE(wait_for([&] {
      for (pid_t pid : web_processes())
        if (std::find(running.begin(), running.end(), pid) == running.end()) launched = pid;
      return launched != 0;
    }));
    const auto appeared = std::chrono::steady_clock::now();
    wait_for([&] {
      return std::chrono::steady_clock::now() >= appeared + std::chrono::milliseconds(moment_ms);
    });
    ::kill(launched, SIGKILL);
    // A process killed late may have loaded the page first: only a load after both ends counts.
    ASSERT_TRUE(wait_for([&] { return ends_at_last_load >= ends_before + 2; }));
    EXPECT_TRUE((*window)->eval("1").ok());
  }
  std::cout << "killed before they sent their pid: "
            << platform::linux::engine_processes::early_deaths() - early_before << "\n";
  EXPECT_GE(platform::linux::engine_processes::early_deaths(), early_before + 1);
  (*window)->destroy();
  wait_for([&] { return app.window_labels().empty(); });
}

// The automation routes run their scripts through eval: with the page's process gone and no new
// page yet, it fails instead of losing the script, also before the engine has noticed.
TEST(WebViewPage, EvalFailsWhileThePagesProcessIsGoneAndWorksOnceAPageLoaded) {
  Counts counts;
  fakes::PageWindow page;
  serve_test_pages(page.pages.server, counts);
  page.start();
  shell::App& app = *page.app;
  int ended = 0;
  shell::WindowConfig config;
  config.label = "main";
  config.url = page.url("/plain");
  config.on_web_process_ended = [&](shell::Window&, platform::WebProcessEnd reason) {
    EXPECT_EQ(reason, platform::WebProcessEnd::Crashed);
    ++ended;
  };
  bool loaded = false;
  config.on_page_load = [&](shell::Window&, const std::string&, shell::PageLoad event) {
    loaded = event == shell::PageLoad::Finished;
  };
  auto window = app.create_window(config);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(wait_for([&] { return loaded && !web_processes().empty(); }));
  // Killed, and ended, without a turn of the main loop: the engine cannot have taken note.
  ASSERT_TRUE(wait_ended(web_processes()));
  ASSERT_EQ(ended, 0);
  EXPECT_FALSE((*window)->eval("1").ok());
  ASSERT_TRUE(wait_for([&] { return ended == 1; }));
  auto evaluated = (*window)->eval("1");
  ASSERT_FALSE(evaluated.ok());
  EXPECT_NE(evaluated.error().find("web process"), std::string::npos) << evaluated.error();
  loaded = false;
  ASSERT_TRUE((*window)->navigate(page.url("/plain")).ok());
  ASSERT_TRUE(wait_for([&] { return loaded; }));
  EXPECT_TRUE((*window)->eval("1").ok());
  (*window)->destroy();
  wait_for([&] { return app.window_labels().empty(); });
}

}  // namespace
}  // namespace desktop::lib
