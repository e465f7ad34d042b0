// The application menu with its shortcuts. What its items share with the tray menu (the quit
// confirmation among them) is in menu_actions/menu_actions.h.
#pragma once

#include <string>
#include <vector>

#include "platform/menu.h"
#include "runtime/result.h"

namespace desktop::shell {
class App;
class RunningApp;
}  // namespace desktop::shell

namespace desktop::app_menu {

// The six submenus, in order.
std::vector<platform::MenuItem> app_menu_items();

// Installs the menu for every window (main thread); the shell's error when that fails.
Status setup_app_menu(shell::App& app);

// One click on the application menu, by item id (main thread).
void handle_menu_event(shell::RunningApp& app, const std::string& id);

}  // namespace desktop::app_menu
