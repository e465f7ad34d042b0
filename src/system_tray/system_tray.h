// The tray icon with its menu, and what both menus share: bringing the application window
// back, the update check on request, the About box and the log folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>  // before Asio
#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"

namespace desktop::shell {
class App;
}
namespace desktop::app_updates {
class Updater;
}

namespace desktop::system_tray {

// What the menu actions need beyond the application, registered by the set-up hook.
struct MenuContext {
  std::string app_version;
  // Starts a task on the shell's runtime and returns at once.
  std::function<void(boost::asio::awaitable<void>)> spawn;
  std::vector<std::uint8_t> icon_png;             // the default window icon
  std::shared_ptr<app_updates::Updater> updater;  // none: the menu's check does nothing
};

// Main thread. The icon "main" with its five items; their clicks go to handle_tray_menu_event.
Status setup_system_tray(shell::App& app);
void handle_tray_menu_event(shell::App& app, const std::string& id);

// "main", else "external": shown, unminimised, focused and raised; every outcome is logged.
void restore_app_window(shell::App& app);

// Starts run_tray_update_check and returns at once.
void check_for_updates_from_menu(shell::App& app);
boost::asio::awaitable<void> run_tray_update_check(shell::App& app);

// The About box's seven lines.
std::string about_body(std::string_view version, std::string_view api_base);
void show_about_dialog(shell::App& app);

// The identifier's subfolder of the log directory when it exists, else the log directory,
// created with its parents when missing.
void open_logs_directory(shell::App& app);
void open_logs_directory(shell::App& app, const Result<std::filesystem::path>& log_directory);

}  // namespace desktop::system_tray
