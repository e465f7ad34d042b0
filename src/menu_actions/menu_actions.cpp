/*
 * Carries out the menu and tray commands on the RunningApp handed in. Services are looked up with
 * try_state when a command runs, so one that is not registered ends the command early instead of
 * being dereferenced. The quit dialog spans two functions joined by one atomic flag:
 * show_quit_confirmation sets it and on_quit_dialog_result clears it on cancel. The update check
 * also has two halves, a menu handler that spawns and a coroutine that does the work. Callers get
 * no error back.
 */
#include "menu_actions/menu_actions.h"

#include <system_error>
#include <fmt/format.h>

#include "app_updates/app_updates.h"
#include "records/capture_state.h"
#include "context/build_info.h"
#include "context/deployment.h"
#include "context/environment.h"
#include "runtime/log.h"
#include "services/event_bus/event_bus.h"
#include "shell/running_app.h"
#include "shell/window.h"

namespace desktop::menu_actions {
namespace {

// The logs keep the targets of the menu each action first belonged to.
constexpr std::string_view kMenuTarget = "desktop_lib::app_menu";
constexpr std::string_view kTrayTarget = "desktop_lib::system_tray";

// Stops at the first step that fails and returns its error with the step's name in front, such as
// "focus failed: ...", so the single log line in restore_app_window tells how far it got.
Status restore(shell::Window& window) {
  if (auto s = window.show(); !s) return Err("show failed: " + s.error());
  if (auto s = window.unminimize(); !s) return Err("unminimize failed: " + s.error());
  if (auto s = window.set_focus(); !s) return Err("focus failed: " + s.error());
  // Above every other window, then back at the normal level.
  if (auto s = window.set_always_on_top(true); !s) return Err("raise failed: " + s.error());
  if (auto s = window.set_always_on_top(false); !s)
    return Err("restore window level failed: " + s.error());
  return {};
}

}  // namespace

std::atomic<bool> QUIT_CONFIRMATION_OPEN{false};

void show_quit_confirmation(shell::RunningApp& app) {
  bool expected = false;
  // Test and set are one atomic step: of two calls arriving together, one changes false to true
  // and goes on, the other finds true and returns. A separate load and store could let both open a
  // dialog.
  if (!QUIT_CONFIRMATION_OPEN.compare_exchange_strong(expected, true)) {
    log::info(kMenuTarget, "Quit confirmation already open - ignoring");
    return;
  }
  platform::ConfirmOptions dialog;
  dialog.title = "Quit Agorix?";
  dialog.message = "Upcoming meeting notifications and any current meeting capture will stop.";
  dialog.ok_label = "Quit";
  dialog.cancel_label = "Cancel";
  dialog.kind = platform::MessageKind::Warning;
  // The answer arrives after this function has returned, and the callback holds `app` by
  // reference, so the application object must outlive the dialog.
  app.confirm_dialog(dialog, [&app](bool confirmed) { on_quit_dialog_result(app, confirmed); });
}

void on_quit_dialog_result(shell::RunningApp& app, bool confirmed) {
  if (confirmed) {
    log::info(kMenuTarget, "User confirmed quit - exiting application");
    // The flag stays true on this path, so a further quit request during the exit opens no second
    // dialog.
    app.exit(0);
    return;
  }
  log::info(kMenuTarget, "User cancelled quit");
  // Without this reset, every later quit request would be ignored as already open.
  QUIT_CONFIRMATION_OPEN.store(false);
}

void restore_app_window(shell::RunningApp& app) {
  auto* window = app.window("main");
  // "external" is tried only when there is no "main" window, not when restoring "main" fails.
  if (!window) window = app.window("external");
  // A missing window becomes an error value too, so it ends in the same warning as a failed step.
  Status outcome = window ? restore(*window) : Err(std::string("No application window found"));
  if (outcome)
    log::info(kTrayTarget, "Application window restored and focused");
  else
    log::warn(kTrayTarget, "Failed to restore application window: {}", outcome.error());
}

void check_for_updates_from_menu(shell::RunningApp& app) {
  log::info(kTrayTarget, "Check for updates triggered from menu");
  auto context = app.try_state<MenuContext>();
  // Without a context or a spawn function nothing starts, and the line logged above is the only
  // trace. The coroutine keeps a reference to `app`, which must therefore outlive the task.
  if (context && context->spawn) context->spawn(run_tray_update_check(app));
}

boost::asio::awaitable<void> run_tray_update_check(shell::RunningApp& app) {
  auto bus = app.try_state<services::event_bus::EventBus>();
  auto capture = app.try_state<records::CaptureState>();
  if (!bus || !capture) {
    log::error(kTrayTarget, "EventBus or capture state not found");
    co_return;
  }
  auto context = app.try_state<MenuContext>();
  if (!context || !context->updater) {
    log::debug(kTrayTarget, "No updater in this build; update check skipped");
    co_return;
  }
  // The pending update is passed as a lookup rather than a value, so the check sees what is
  // registered at the moment it asks, not what was there when it began.
  app_updates::UpdateCheckInputs inputs{
      context->updater, [&app] { return app.try_state<app_updates::PendingUpdate>(); }, bus,
      capture};
  auto checking = app_updates::check_for_updates_with_tray(std::move(inputs));
  // An awaitable can be moved but not copied, so a named one has to be moved into co_await.
  co_await std::move(checking);
}

// The environment is derived from the same `api_base` that is printed below it, so the two lines
// cannot disagree. The blank second line counts towards the seven.
std::string about_body(std::string_view version, std::string_view api_base) {
  return fmt::format(
      "Kestrum Agorix\n\nApp Version: {}\nBuild Date: {}\nCommit: {}\nEnvironment: {}\nAPI: {}",
      version, context::build_info::kBuildDate, context::build_info::kGitCommit,
      context::detect_environment(api_base), api_base);
}

void show_about_dialog(shell::RunningApp& app) {
  auto context = app.try_state<MenuContext>();
  // Without a context the box still opens, with nothing after "App Version:".
  std::string version = context ? context->app_version : std::string();
  std::string_view api_base = context::deployment::kApiBase;
  log::info(kTrayTarget, "Showing about dialog for environment: {} with version: {}",
            context::detect_environment(api_base), version);
  app.message_dialog("About Kestrum Agorix", about_body(version, api_base),
                     platform::MessageKind::Info);
}

void open_logs_directory(shell::RunningApp& app) {
  open_logs_directory(app, log::default_log_directory(context::deployment::kAppIdentifier));
}

// Takes the directory as a Result, so a failed lookup is reported here and nothing is opened.
void open_logs_directory(shell::RunningApp& app,
                         const Result<std::filesystem::path>& log_directory) {
  log::info(kTrayTarget, "Opening logs directory");
  if (!log_directory) {
    log::error(kTrayTarget, "Could not determine app log directory");
    return;
  }
  std::error_code ec;
  auto folder = *log_directory / std::string(context::deployment::kAppIdentifier);
  // With an error_code, is_directory answers false on failure instead of throwing, so an
  // unreadable subfolder falls back to the log directory just as a missing one does. The subfolder
  // itself is never created here.
  if (!std::filesystem::is_directory(folder, ec)) {
    folder = *log_directory;
    if (!std::filesystem::is_directory(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      // The error code is tested, not the return value, which is also false when the directory
      // already exists. Success clears `ec`, so what the is_directory calls left in it does not
      // count as a failure.
      if (ec) {
        log::error(kTrayTarget, "Failed to create logs directory: {}", ec.message());
        return;
      }
    }
  }
  if (auto opened = app.open_folder(folder); !opened)
    log::error(kTrayTarget, "Failed to open logs directory: {}", opened.error());
}

}  // namespace desktop::menu_actions
