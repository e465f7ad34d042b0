// What the application menu and the tray menu share: the quit confirmation every way of quitting
// goes through (menu, tray, the page, closing the main window), bringing the application window
// back, the update check on request, the About box and the log folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"

namespace desktop::shell {
class RunningApp;
}
namespace desktop::app_updates {
class Updater;
}

namespace desktop::menu_actions {

// What the menu actions need beyond the application, registered by the set-up hook.
struct MenuContext {
  std::string app_version;
  // Starts a task on the shell's runtime and returns at once.
  std::function<void(boost::asio::awaitable<void>)> spawn;
  std::vector<std::uint8_t> icon_png;             // the default window icon
  std::shared_ptr<app_updates::Updater> updater;  // none: the menu's check does nothing
};

// True from the moment a confirmation opens until the user cancels it.
extern std::atomic<bool> QUIT_CONFIRMATION_OPEN;

// Opens the dialog and returns without waiting (main thread): at most one dialog at a time.
void show_quit_confirmation(shell::RunningApp& app);

// The dialog's answer: "Quit" asks the shell to exit with 0; anything else closes the dialog.
void on_quit_dialog_result(shell::RunningApp& app, bool confirmed);

// "main", else "external": shown, unminimised, focused and raised; every outcome is logged.
void restore_app_window(shell::RunningApp& app);

// Starts run_tray_update_check and returns at once.
void check_for_updates_from_menu(shell::RunningApp& app);
boost::asio::awaitable<void> run_tray_update_check(shell::RunningApp& app);

// The About box's seven lines.
std::string about_body(std::string_view version, std::string_view api_base);
void show_about_dialog(shell::RunningApp& app);

// The identifier's subfolder of the log directory when it exists, else the log directory,
// created with its parents when missing.
void open_logs_directory(shell::RunningApp& app);
void open_logs_directory(shell::RunningApp& app,
                         const Result<std::filesystem::path>& log_directory);

}  // namespace desktop::menu_actions
