// The application menu with its shortcuts, and the quit confirmation every way of quitting goes
// through (menu, tray, the page, closing the main window): at most one dialog at a time, and only
// "Quit" ends the program.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/menu.h"
#include "runtime/result.h"

namespace desktop::shell {
class App;
}

namespace desktop::app_menu {

// True from the moment a confirmation opens until the user cancels it.
extern std::atomic<bool> QUIT_CONFIRMATION_OPEN;

// Opens the dialog and returns without waiting (main thread).
void show_quit_confirmation(shell::App& app);

// The dialog's answer: "Quit" asks the shell to exit with 0; anything else closes the dialog.
void on_quit_dialog_result(shell::App& app, bool confirmed);

// The six submenus, in order.
std::vector<platform::MenuItem> app_menu_items();

// Installs the menu for every window (main thread); the shell's error when that fails.
Status setup_app_menu(shell::App& app);

// One click on the application menu, by item id (main thread).
void handle_menu_event(shell::App& app, const std::string& id);

}  // namespace desktop::app_menu
