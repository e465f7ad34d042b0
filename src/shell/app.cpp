/*
 * Runs the desktop process from start-up to exit or restart, and joins the page bridge, the
 * windows and the platform back end. Components, scripts and handlers are registered first; run
 * then performs the set-ups and stays in the loop until something quits it. Page requests enter
 * through the hooks built in create_window and go on to the bridge, while events leave through the
 * window found by its label. windows_ has no lock and belongs to the main thread, so other threads
 * queue jobs or read the locked set of labels kept beside it.
 */
#include "shell/app.h"

#include <unistd.h>
#include <future>

#include "runtime/log.h"
#include "shell/page_bridge.h"

namespace desktop::shell {
namespace {

constexpr std::string_view kTarget = "desktop_lib::shell::app";

// Settles a waiting eval_in_window when the loop drops the job without running it.
class EvalHandOver {
 public:
  // Runs when the last reference to the job goes. Without this value the waiting thread would get
  // a broken_promise exception from the future instead of a Status.
  ~EvalHandOver() {
    if (!done_) promise_.set_value(Err(std::string("the main thread dropped the script")));
  }
  // To be called once at most: a second set_value on the same promise throws. done_ keeps the
  // destructor from being that second call.
  void finish(Status status) {
    done_ = true;
    promise_.set_value(std::move(status));
  }
  std::future<Status> future() { return promise_.get_future(); }

 private:
  std::promise<Status> promise_;
  bool done_ = false;
};

bool has_scheme(const std::string& url, std::string_view scheme) {
  return url.size() > scheme.size() && url.compare(0, scheme.size(), scheme) == 0 &&
         url[scheme.size()] == ':';
}

}  // namespace

// open_refusals_log_ reads options_.now, not the parameter that was moved from; this works because
// options_ is declared before it in the class. The bridge receives a reference to an App still
// under construction and gets its shell commands only in the body.
App::App(platform::Platform platform, AppOptions options)
    : platform_(std::move(platform)),
      options_(std::move(options)),
      bridge_(std::make_unique<PageBridge>(*this)),
      open_refusals_log_(std::chrono::seconds(30), options_.now) {
  bridge_->set_shell_commands(
      [this](Invocation& call) { return handle_core_command(*this, call); });
}

// Defined here, where PageBridge is a complete type, as the header only declares it and unique_ptr
// needs the full type to delete it. Members go in reverse order of declaration, so the windows are
// destroyed before the bridge their hooks call.
App::~App() = default;

void App::add_component(Component component) {
  // The handlers are copied into the bridge before the component is moved away. Its commands are
  // therefore known at once, while its set-up waits for run.
  for (auto& [key, handler] : component.commands) bridge_->add_command(key, handler);
  components_.push_back(std::move(component));
}

void App::add_single_instance(platform::SingleInstance::OnSecondLaunch on_second) {
  on_second_launch_ = std::move(on_second);
  // The entry carries nothing but a name; the claim itself is made at the start of run, ahead of
  // all set-ups.
  components_.push_back(Component{"single-instance", {}, {}, {}});
}

void App::add_page_scripts(std::vector<std::string> scripts) {
  for (auto& script : scripts) page_scripts_.push_back(std::move(script));
}

void App::set_access_check(AccessCheck check) {
  bridge_->set_access_check(std::move(check));
}

void App::set_command_handler(CommandHandler handler, ReadsText reads_text) {
  bridge_->set_command_handler(std::move(handler), std::move(reads_text));
}

Status App::register_uri_scheme(const std::string& scheme, platform::UriSchemeHandler handler) {
  return platform_.web_views->register_uri_scheme(scheme, std::move(handler));
}

void App::set_setup(std::function<Status(App&)> setup) {
  setup_ = std::move(setup);
}

Result<int> App::run(RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  // The claim stands before loop->start() so that a second launch can leave without a display.
  // on_second_launch_ must stay in place afterwards, since the callback reads it through `this` at
  // each later launch.
  if (on_second_launch_ && platform_.single_instance) {
    auto role =
        platform_.single_instance->claim(options_.app_id, options_.args, options_.working_directory,
                                         [this](std::vector<std::string> args, std::string cwd) {
                                           (*on_second_launch_)(std::move(args), std::move(cwd));
                                         });
    // A failed claim is not fatal: the program goes on as if it were the only instance.
    if (!role) {
      log::warn(kTarget, "single instance unavailable, running anyway: {}", role.error());
    } else if (*role == platform::InstanceRole::Secondary) {
      return 0;
    }
  }
  if (auto started = platform_.loop->start(); !started) return Err(started.error());
  // Set-ups run one after the other and the first failure ends run with the component's name
  // before the error, as in "tray: no display". Neither Ready nor Exit is sent in that case.
  for (auto& component : components_) {
    if (!component.setup) continue;
    if (auto status = component.setup(*this); !status)
      return Err(component.name + ": " + status.error());
  }
  if (setup_) {
    if (auto status = setup_(*this); !status) return Err(status.error());
  }
  // Set only after the set-ups, so a window destroyed during them does not lead to an exit request
  // when it was the last one.
  running_ = true;
  RunEvent ready(RunEvent::Kind::Ready, std::nullopt, {});
  dispatch_event(ready);
  int code = platform_.loop->run();
  running_ = false;
  // Sent after the loop has returned, so prevent() has no effect on this event.
  RunEvent ended(RunEvent::Kind::Exit, code, {});
  dispatch_event(ended);
  // Comes back only when the program could not be started again; run then answers the code as for
  // a plain exit.
  if (restarting_) exec_self();
  return code;
}

void App::dispatch_event(RunEvent& event) {
  if (on_event_) on_event_(*this, event);
}

Result<Window*> App::create_window(WindowConfig config) {
  // Labels are the key for all lookups and for the hooks below, so a second window may not take
  // one that is in use.
  if (windows_.count(config.label)) return Err("a window labelled " + config.label + " exists");
  platform::WebViewOptions options;
  options.label = config.label;
  options.title = config.title;
  options.width = config.width;
  options.height = config.height;
  options.min_width = config.min_width;
  options.min_height = config.min_height;
  options.visible = config.visible;
  options.data_dir = config.data_dir;
  options.app_id = options_.app_id;
  // Order matters, as later scripts build on earlier ones: the shared page scripts, the
  // components' in registration order, the freezing script, and last the window's own
  // initialization scripts.
  options.user_scripts = page_scripts_;
  for (const auto& component : components_)
    options.user_scripts.insert(options.user_scripts.end(), component.page_scripts.begin(),
                                component.page_scripts.end());
  options.user_scripts.emplace_back(freeze_page_script());
  options.user_scripts.insert(options.user_scripts.end(), config.initialization_scripts.begin(),
                              config.initialization_scripts.end());

  // The hooks find the window by label: it may be gone by the time the back end calls them.
  const std::string label = config.label;
  // Each optional callback is copied into its hook, since `config` ends with this call. A callback
  // that is not set leaves its hook empty.
  platform::WebViewHooks hooks;
  if (auto guard = config.on_navigation) {
    hooks.navigation = [this, label, guard](const std::string& url) {
      auto* window = this->window(label);
      if (!window) return platform::NavigationDecision::Allow;
      return guard(*window, url) ? platform::NavigationDecision::Allow
                                 : platform::NavigationDecision::Deny;
    };
  }
  // With the window gone the answer is false, so no frame is admitted on its behalf.
  if (auto admits = config.admits_frame) {
    hooks.frame_admitted = [this, label, admits](const std::string& url) {
      auto* window = this->window(label);
      return window && admits(*window, url);
    };
  }
  if (auto on_refused = config.on_refused_navigation) {
    hooks.refused = [this, label, on_refused](const std::string& url) {
      if (auto* window = this->window(label)) on_refused(*window, url);
    };
  }
  if (auto on_ended = config.on_web_process_ended) {
    hooks.web_process_ended = [this, label, on_ended](platform::WebProcessEnd reason) {
      if (auto* window = this->window(label)) on_ended(*window, reason);
    };
  }
  if (auto on_answering = config.on_responsiveness) {
    hooks.responsiveness = [this, label, on_answering](bool responsive) {
      if (auto* window = this->window(label)) on_answering(*window, responsive);
    };
  }
  if (auto on_load = config.on_page_load) {
    hooks.page_load = [this, label, on_load](platform::PageLoadEvent event,
                                             const std::string& url) {
      if (auto* window = this->window(label))
        on_load(*window, url,
                event == platform::PageLoadEvent::Started ? PageLoad::Started : PageLoad::Finished);
    };
  }
  if (auto on_new = config.on_new_window) {
    hooks.new_window = [this, label, on_new](const std::string& url) {
      if (auto* window = this->window(label)) on_new(*window, url);
    };
  }
  // These three are set for every window, whatever the config holds. The label is captured by
  // value, so a bridge message is tied to the window it came through and not to anything the
  // message says.
  hooks.close_requested = [this, label] { return close_prevented(label); };
  hooks.destroyed = [this, label] { window_destroyed(label); };
  hooks.bridge = [this, label](platform::BridgeMessage message) {
    handle_bridge_message(label, std::move(message));
  };

  auto view = platform_.web_views->create(options, std::move(hooks));
  // Nothing has been registered yet, so a failed creation leaves no entry to take back.
  if (!view) return Err(view.error());
  auto window = std::make_unique<Window>(*this, label, std::move(view.value()));
  Window* raw = window.get();
  windows_.emplace(label, std::move(window));
  note_open(label, true);
  // Loaded only now, so that the hooks of the first load find the window.
  if (!config.url.empty()) {
    // A failed first navigation undoes both registrations, which frees the label for another
    // attempt; `raw` is dangling from the erase on.
    if (auto status = raw->navigate(config.url); !status) {
      windows_.erase(label);
      note_open(label, false);
      return Err(status.error());
    }
  }
  return raw;
}

// Must accompany each insertion into or removal from windows_, or has_window would answer wrongly
// on other threads.
void App::note_open(const std::string& label, bool open) {
  std::lock_guard lock(open_labels_mutex_);
  if (open)
    open_labels_.insert(label);
  else
    open_labels_.erase(label);
}

// The answer can be out of date as soon as the lock is released; work that needs the window has to
// look it up again on the main thread.
bool App::has_window(std::string_view window_label) const {
  std::lock_guard lock(open_labels_mutex_);
  return open_labels_.find(window_label) != open_labels_.end();
}

// The pointer is borrowed. It ends when the entry is erased, so queued jobs should keep the label
// and look the window up anew.
Window* App::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

void App::emit(std::string_view event, const nlohmann::json& payload) {
  // A window that fails to take the event is passed over, so that the others still receive it.
  for (auto& [label, window] : windows_) (void)window->emit(event, payload);
}

void App::run_on_main(std::function<void()> job) {
  platform_.loop->post(std::move(job));
}

bool App::on_main_thread() const {
  return platform_.loop->on_main_thread();
}

Status App::eval_in_window(std::string_view label, std::string script) {
  // On the main thread the script is handed over directly: waiting here for a queued job would
  // block the very loop that has to run it.
  if (on_main_thread()) {
    auto* window = this->window(label);
    if (!window) return Err("window not found: " + std::string(label));
    return window->eval(script);
  }
  auto hand_over = std::make_shared<EvalHandOver>();
  auto future = hand_over->future();
  run_on_main([this, hand_over, label = std::string(label), script = std::move(script)] {
    auto* window = this->window(label);
    hand_over->finish(window ? window->eval(script) : Err("window not found: " + label));
  });
  // Leaves the queued job as the sole owner. If the loop discards the job, the destructor of
  // EvalHandOver settles the promise; with this reference still held, get() would wait forever.
  hand_over.reset();
  return future.get();
}

void App::exit(int code) {
  run_on_main([this, code] { request_exit(code); });
}

void App::restart() {
  // The code alone marks a restart, so exit(kRestartCode) has the same effect as this call.
  run_on_main([this] { request_exit(kRestartCode); });
}

// No code means that the last window has gone, and the loop then quits with 0. The handler is
// asked before restarting_ is set, so a prevented restart leaves no trace for a later exit.
void App::request_exit(std::optional<int> code) {
  RunEvent event(RunEvent::Kind::ExitRequested, code, {});
  dispatch_event(event);
  if (event.prevented()) return;
  if (code == kRestartCode) restarting_ = true;
  platform_.loop->quit(code.value_or(0));
}

void App::quit_now(int code) {
  // No ExitRequested is sent, but run still dispatches Exit once the loop has returned.
  platform_.loop->quit(code);
}

// Without a handler nothing sets the flag, so the answer is false and the window closes.
bool App::close_prevented(const std::string& label) {
  RunEvent event(RunEvent::Kind::WindowCloseRequested, std::nullopt, label);
  dispatch_event(event);
  return event.prevented();
}

void App::request_close(const std::string& label) {
  if (close_prevented(label)) return;
  // Looked up only after the event, because the handler may have removed the window meanwhile. The
  // entry in windows_ goes later, in window_destroyed.
  if (auto* window = this->window(label)) window->destroy();
}

void App::window_destroyed(const std::string& label) {
  // The back end may still be inside the view's own signal: release the view afterwards.
  run_on_main([this, label] {
    auto it = windows_.find(label);
    // A repeated notice for the same label ends here, which also keeps it from asking for a second
    // exit.
    if (it == windows_.end()) return;
    windows_.erase(it);
    note_open(label, false);
    // Closing the only window leads to request_exit without a code. If the handler prevents that,
    // the program runs on with no windows.
    if (windows_.empty() && running_ && !cleaning_up_) request_exit(std::nullopt);
  });
}

Status App::emit_to(std::string_view window_label, std::string_view event,
                    const nlohmann::json& payload) {
  auto* window = this->window(window_label);
  if (!window) return Err("window not found: " + std::string(window_label));
  return window->emit(event, payload);
}

Status App::emit_ordered_to(std::string_view window_label, std::string_view event,
                            const nlohmann::ordered_json& payload) {
  auto* window = this->window(window_label);
  if (!window) return Err("window not found: " + std::string(window_label));
  return window->emit_ordered(event, payload);
}

bool App::post_to_page(std::string_view window_label, std::string_view event,
                       const std::string& detail, const std::optional<std::string>& token) {
  auto* window = this->window(window_label);
  if (!window) return false;
  // Answering true afterwards says that the window exists, not that the page has handled the
  // message.
  window->web_view().post_to_page(event, detail, token);
  return true;
}

void App::cookies_for_url(std::string_view window_label, std::string url,
                          std::function<void(Result<std::vector<Cookie>>)> done) {
  auto* window = this->window(window_label);
  if (!window) {
    // The error is queued too, so `done` does not run inside this call. The label is copied
    // because the view may no longer be valid when the job runs.
    run_on_main([done = std::move(done), label = std::string(window_label)] {
      done(Err("window not found: " + label));
    });
    return;
  }
  window->cookies(url, std::move(done));
}

void App::cleanup_before_exit() {
  // Has to precede the loop: the destroyed windows queue their removal, and the last of them would
  // otherwise ask for an exit. That queueing also means windows_ is not changed while it is being
  // iterated.
  cleaning_up_ = true;
  for (auto& [label, window] : windows_) window->destroy();
  if (platform_.single_instance) platform_.single_instance->release();
}

void App::message_dialog(const std::string& title, const std::string& message,
                         platform::MessageKind kind, std::function<void()> closed) {
  platform_.dialogs->message(title, message, kind, std::move(closed));
}

void App::confirm_dialog(const platform::ConfirmOptions& options,
                         std::function<void(bool)> answered) {
  platform_.dialogs->confirm(options, std::move(answered));
}

Status App::open_url(const std::string& url) {
  bool known = false;
  for (std::string_view scheme : {"http", "https", "mailto", "tel"})
    known = known || has_scheme(url, scheme);
  // Checked ahead of the limit, so a refused scheme uses up none of the permitted opens.
  if (!known) return Err(std::string("refusing to open an address of this scheme"));
  auto now = options_.now();
  while (!opened_.empty() && now - opened_.front() >= kOpenWindow) opened_.pop_front();
  // A sliding window: after opens at 0, 1 and 2 s, a call at 4 s is refused, and one at 5 s passes
  // because the first has aged out. Refused calls are not recorded and so do not prolong the wait.
  if (opened_.size() >= static_cast<std::size_t>(kOpensPerWindow)) {
    if (auto verdict = open_refusals_log_.check(); verdict.allowed)
      log::warn(kTarget, "refused to open an address: more than {} within {} s ({} more refused)",
                kOpensPerWindow, kOpenWindow.count(), verdict.suppressed);
    return Err(std::string("too many addresses opened in a short time; try again shortly"));
  }
  // Recorded before the opener answers, so an attempt that fails counts as well.
  opened_.push_back(now);
  return platform_.opener->open_url(url);
}

Status App::open_folder(const std::filesystem::path& folder) {
  if (!platform_.opener) return Err(std::string("no opener on this platform"));
  return platform_.opener->open_folder(folder);
}

Status App::set_app_menu(std::vector<platform::MenuItem> submenus) {
  if (!platform_.menus) return Err(std::string("no application menu on this platform"));
  return platform_.menus->set_application_menu(std::move(submenus));
}

void App::on_menu_event(platform::MenuClick handler) {
  // Without menus the handler is dropped silently; set_app_menu is the call that reports their
  // absence.
  if (platform_.menus) platform_.menus->on_click(std::move(handler));
}

Status App::add_tray_icon(platform::TrayIcon icon, platform::MenuClick on_click) {
  if (!platform_.tray) return Err(std::string("no tray on this platform"));
  return platform_.tray->add(std::move(icon), std::move(on_click));
}

void App::handle_bridge_message(const std::string& window_label, platform::BridgeMessage message) {
  bridge_->handle(window_label, message);
}

void App::exec_self() {
  // A successful execv replaces the process without running destructors, so the single-instance
  // claim has to be released here for the new start to obtain it.
  cleanup_before_exit();
  if (options_.args.empty()) return;
  std::vector<char*> argv;
  // The pointers refer to the strings in options_.args, which must stay unchanged until execv; the
  // null pointer after them ends the list.
  for (auto& arg : options_.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached only on failure, since execv does not return otherwise.
  log::error(kTarget, "restart failed: could not start the program again");
}

}  // namespace desktop::shell
