/*
 * Adds the tray icon and routes clicks on its menu to the actions in menu_actions. The item ids
 * tie the two halves together: the click callback passes the id string on, and
 * handle_tray_menu_event compares it with the same literals.
 */
#include "system_tray/system_tray.h"

#include "menu_actions/menu_actions.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace desktop::system_tray {
namespace {

constexpr std::string_view kTarget = "desktop_lib::system_tray";

std::vector<platform::MenuItem> tray_items() {
  using platform::MenuItem;
  // An id without a branch in handle_tray_menu_event does nothing but write a debug line when
  // clicked.
  return {MenuItem::custom("show", "Show Window"), MenuItem::custom("about_tray", "About"),
          MenuItem::custom("logs", "View Logs"),
          MenuItem::custom("check_updates", "Check for Updates"), MenuItem::custom("quit", "Quit")};
}

}  // namespace

Status setup_system_tray(shell::App& app) {
  platform::TrayIcon icon;
  icon.id = "main";
  // Without a managed MenuContext the icon's png is left unset and the set-up goes on.
  if (auto context = app.try_state<menu_actions::MenuContext>()) icon.png = context->icon_png;
  icon.menu = tray_items();
  icon.menu_on_left_click = true;
  // The callback holds a reference to app, so app must outlive it.
  auto added = app.add_tray_icon(
      std::move(icon), [&app](const std::string& id) { handle_tray_menu_event(app, id); });
  if (!added) return added;
  log::info(kTarget, "System tray initialized successfully");
  return {};
}

void handle_tray_menu_event(shell::RunningApp& app, const std::string& id) {
  using namespace menu_actions;
  if (id == "show") return restore_app_window(app);
  if (id == "about_tray") return show_about_dialog(app);
  if (id == "logs") return open_logs_directory(app);
  if (id == "check_updates") return check_for_updates_from_menu(app);
  if (id == "quit") return show_quit_confirmation(app);
  log::debug(kTarget, "Unhandled tray menu event: {}", id);
}

}  // namespace desktop::system_tray
