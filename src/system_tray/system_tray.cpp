#include "system_tray/system_tray.h"

#include <system_error>
#include <fmt/format.h>

#include "app_menu/app_menu.h"
#include "app_updates/app_updates.h"
#include "audio/capture_state.h"
#include "context/build_info.h"
#include "context/deployment.h"
#include "lib/environment.h"
#include "runtime/log.h"
#include "services/event_bus/event_bus.h"
#include "shell/app.h"

namespace desktop::system_tray {
namespace {

constexpr std::string_view kTarget = "desktop_lib::system_tray";

std::vector<platform::MenuItem> tray_items() {
  using platform::MenuItem;
  return {MenuItem::custom("show", "Show Window"), MenuItem::custom("about_tray", "About"),
          MenuItem::custom("logs", "View Logs"),
          MenuItem::custom("check_updates", "Check for Updates"), MenuItem::custom("quit", "Quit")};
}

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

Status setup_system_tray(shell::App& app) {
  platform::TrayIcon icon;
  icon.id = "main";
  if (auto context = app.try_state<MenuContext>()) icon.png = context->icon_png;
  icon.menu = tray_items();
  icon.menu_on_left_click = true;
  auto added = app.add_tray_icon(
      std::move(icon), [&app](const std::string& id) { handle_tray_menu_event(app, id); });
  if (!added) return added;
  log::info(kTarget, "System tray initialized successfully");
  return {};
}

void handle_tray_menu_event(shell::App& app, const std::string& id) {
  if (id == "show") return restore_app_window(app);
  if (id == "about_tray") return show_about_dialog(app);
  if (id == "logs") return open_logs_directory(app);
  if (id == "check_updates") return check_for_updates_from_menu(app);
  if (id == "quit") return app_menu::show_quit_confirmation(app);
  log::debug(kTarget, "Unhandled tray menu event: {}", id);
}

void restore_app_window(shell::App& app) {
  auto* window = app.window("main");
  if (!window) window = app.window("external");
  Status outcome = window ? restore(*window) : Err(std::string("No application window found"));
  if (outcome)
    log::info(kTarget, "Application window restored and focused");
  else
    log::warn(kTarget, "Failed to restore application window: {}", outcome.error());
}

void check_for_updates_from_menu(shell::App& app) {
  log::info(kTarget, "Check for updates triggered from menu");
  auto context = app.try_state<MenuContext>();
  if (context && context->spawn) context->spawn(run_tray_update_check(app));
}

boost::asio::awaitable<void> run_tray_update_check(shell::App& app) {
  auto bus = app.try_state<services::event_bus::EventBus>();
  auto capture = app.try_state<audio::CaptureState>();
  if (!bus || !capture) {
    log::error(kTarget, "EventBus or capture state not found");
    co_return;
  }
  auto context = app.try_state<MenuContext>();
  if (!context || !context->updater) {
    log::debug(kTarget, "No updater in this build; update check skipped");
    co_return;
  }
  app_updates::UpdateCheckInputs inputs{
      context->updater, [&app] { return app.try_state<app_updates::PendingUpdate>(); }, bus,
      capture};
  auto checking = app_updates::check_for_updates_with_tray(std::move(inputs));
  co_await std::move(checking);
}

std::string about_body(std::string_view version, std::string_view api_base) {
  return fmt::format(
      "Kestrum Agorix\n\nApp Version: {}\nBuild Date: {}\nCommit: {}\nEnvironment: {}\nAPI: {}",
      version, context::build_info::kBuildDate, context::build_info::kGitCommit,
      lib::detect_environment(api_base), api_base);
}

void show_about_dialog(shell::App& app) {
  auto context = app.try_state<MenuContext>();
  std::string version = context ? context->app_version : std::string();
  std::string_view api_base = context::deployment::kApiBase;
  log::info(kTarget, "Showing about dialog for environment: {} with version: {}",
            lib::detect_environment(api_base), version);
  app.message_dialog("About Kestrum Agorix", about_body(version, api_base),
                     platform::MessageKind::Info);
}

void open_logs_directory(shell::App& app) {
  open_logs_directory(app, log::default_log_directory(context::deployment::kAppIdentifier));
}

void open_logs_directory(shell::App& app, const Result<std::filesystem::path>& log_directory) {
  log::info(kTarget, "Opening logs directory");
  if (!log_directory) {
    log::error(kTarget, "Could not determine app log directory");
    return;
  }
  std::error_code ec;
  auto folder = *log_directory / std::string(context::deployment::kAppIdentifier);
  if (!std::filesystem::is_directory(folder, ec)) {
    folder = *log_directory;
    if (!std::filesystem::is_directory(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        log::error(kTarget, "Failed to create logs directory: {}", ec.message());
        return;
      }
    }
  }
  if (auto opened = app.open_folder(folder); !opened)
    log::error(kTarget, "Failed to open logs directory: {}", opened.error());
}

}  // namespace desktop::system_tray
