// The application object: components in registration order, managed states, windows, the page
// bridge with its access check, run events, exit and restart. Services see it as AppHandle, the
// running parts as RunningApp.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json_fwd.hpp>

#include "platform/platform.h"
#include "runtime/result.h"
#include "runtime/throttle.h"
#include "shell/app_handle.h"
#include "shell/core_commands.h"
#include "shell/invocation.h"
#include "shell/page_host.h"
#include "shell/running_app.h"
#include "shell/state_registry.h"
#include "shell/window.h"

namespace desktop::shell {

class App;

// The exit code that asks for a restart instead of an exit.
inline constexpr int kRestartCode = 2147483647;

class RunEvent {
 public:
  enum class Kind {
    Ready,                 // set-up done, the loop is about to run
    ExitRequested,         // exit(code) or restart(), or the last window closed (no code)
    WindowCloseRequested,  // the user asked to close a window
    Exit,                  // the loop is ending
  };

  RunEvent(Kind kind, std::optional<int> code, std::string label)
      : kind_(kind), code_(code), label_(std::move(label)) {}

  Kind kind() const { return kind_; }
  std::optional<int> exit_code() const { return code_; }
  const std::string& window_label() const { return label_; }

  // ExitRequested: keep running. WindowCloseRequested: keep the window.
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  std::string label_;
  bool prevented_ = false;
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;

// A shell component: page scripts added to every document, commands of its own, and a set-up
// step run in registration order before the application's own set-up.
struct Component {
  std::string name;
  std::vector<std::string> page_scripts;
  std::map<std::string, CommandHandler> commands;  // keyed by component_command_key
  std::function<Status(App&)> setup;
};

struct AppOptions {
  std::string app_id;  // the single-instance name, for example "com.example.app"
  std::vector<std::string> args;
  std::string working_directory;
  // The time the opener's limit counts in.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

// How often addresses may be opened in the desktop's handler: a page must not start the user's
// browser again and again.
inline constexpr int kOpensPerWindow = 3;
inline constexpr std::chrono::seconds kOpenWindow{5};

class PageBridge;

class App : public RunningApp, public CoreCommandHost, public WindowOwner {
 public:
  App(platform::Platform platform, AppOptions options);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- building (before run)
  void add_component(Component component);
  // The single-instance component: later launches hand their arguments to `on_second`.
  void add_single_instance(platform::SingleInstance::OnSecondLaunch on_second);
  // Scripts every document receives first, before the components' (the global interface).
  void add_page_scripts(std::vector<std::string> scripts);
  void set_access_check(AccessCheck check);
  void set_command_handler(CommandHandler handler, ReadsText reads_text = nullptr);
  Status register_uri_scheme(const std::string& scheme, platform::UriSchemeHandler handler);
  void set_setup(std::function<Status(App&)> setup);

  // Claims the single instance, starts the toolkit, runs the components' set-up and the set-up,
  // then the loop. A second launch forwards its arguments and answers 0 at once, before any
  // toolkit starts (so it needs no display); a failed start or set-up answers its error.
  // Otherwise answers the exit code when the loop ends.
  Result<int> run(RunEventHandler on_event);

  // --- state
  StateRegistry& states() override { return states_; }
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_.try_get<T>();
  }
  const AppOptions& options() const { return options_; }

  // --- windows (main thread)
  Result<Window*> create_window(WindowConfig config);
  Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  // Emits to every window.
  void emit(std::string_view event, const nlohmann::json& payload) override;

  // --- any thread
  void run_on_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  // Hands `script` to the window's main thread and waits until it has been taken over (not
  // until it ran). Fails when the window does not exist or the loop dropped the script.
  Status eval_in_window(std::string_view label, std::string script);
  // Asks the loop to exit with `code` (ExitRequested, which the handler may prevent).
  void exit(int code) override;
  // Asks for a restart (ExitRequested with kRestartCode); when not prevented the program
  // starts again with the same arguments.
  void restart() override;

  // --- main thread
  using AppHandle::emit_to;
  Status emit_to(std::string_view window_label, std::string_view event,
                 const nlohmann::json& payload) override;
  Status emit_ordered_to(std::string_view window_label, std::string_view event,
                         const nlohmann::ordered_json& payload) override;
  bool post_to_page(std::string_view window_label, std::string_view event,
                    const std::string& detail, const std::optional<std::string>& token) override;
  void cookies_for_url(std::string_view window_label, std::string url,
                       std::function<void(Result<std::vector<Cookie>>)> done) override;
  bool has_window(std::string_view window_label) const override;
  // Releases windows and the single-instance claim before the process ends.
  void cleanup_before_exit();
  // Ends the loop now with `code`, without an exit request.
  void quit_now(int code);

  void message_dialog(const std::string& title, const std::string& message,
                      platform::MessageKind kind = platform::MessageKind::Info,
                      std::function<void()> closed = {}) override;
  void confirm_dialog(const platform::ConfirmOptions& options,
                      std::function<void(bool)> answered) override;
  // Opens http, https, mailto and tel addresses with the desktop's default handler, at most
  // kOpensPerWindow within kOpenWindow; later ones are refused (and logged). Main thread.
  Status open_url(const std::string& url) override;
  // The desktop's file browser on `folder`. Main thread.
  Status open_folder(const std::filesystem::path& folder) override;

  // --- menus and tray (main thread)
  // The application menu: shown on every window without one of its own.
  Status set_app_menu(std::vector<platform::MenuItem> submenus);
  // Clicks on the application menu; registered before the menu is built.
  void on_menu_event(platform::MenuClick handler);
  Status add_tray_icon(platform::TrayIcon icon, platform::MenuClick on_click);

  // The bridge's entry for one request (the back end calls it through the window's hooks).
  void handle_bridge_message(const std::string& window_label, platform::BridgeMessage message);

 private:
  // Sends the close request; true when the handler kept the window open.
  bool close_prevented(const std::string& label);
  void request_close(const std::string& label) override;
  void window_destroyed(const std::string& label);
  void request_exit(std::optional<int> code);
  void dispatch_event(RunEvent& event);
  void exec_self();

  platform::Platform platform_;
  AppOptions options_;
  StateRegistry states_;
  std::vector<Component> components_;
  std::vector<std::string> page_scripts_;
  std::optional<platform::SingleInstance::OnSecondLaunch> on_second_launch_;
  std::function<Status(App&)> setup_;
  RunEventHandler on_event_;
  std::unique_ptr<PageBridge> bridge_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  void note_open(const std::string& label, bool open);
  // The labels of windows_, for readers off the main thread.
  mutable std::mutex open_labels_mutex_;
  std::set<std::string, std::less<>> open_labels_;
  std::deque<std::chrono::steady_clock::time_point> opened_;
  runtime::RateLimiter open_refusals_log_;
  bool running_ = false;
  bool restarting_ = false;
  bool cleaning_up_ = false;
};

}  // namespace desktop::shell
