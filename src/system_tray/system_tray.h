// The tray icon with its menu. What its items do is shared with the application menu, in
// menu_actions/menu_actions.h.
#pragma once

#include <string>

#include "runtime/result.h"

namespace desktop::shell {
class App;
class RunningApp;
}  // namespace desktop::shell

namespace desktop::system_tray {

// Main thread. The icon "main" with its five items; their clicks go to handle_tray_menu_event.
Status setup_system_tray(shell::App& app);
void handle_tray_menu_event(shell::RunningApp& app, const std::string& id);

}  // namespace desktop::system_tray
