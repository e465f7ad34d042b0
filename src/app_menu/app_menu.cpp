/*
 * Builds the application menu and carries out clicks on it. The item ids are the link between the
 * two halves: app_menu_items assigns them, and handle_menu_event compares the clicked id with the
 * same strings. Actions shared with other menus are delegated to menu_actions, while closing,
 * fullscreen and the command palette are handled here on the running app.
 */
#include "app_menu/app_menu.h"

#include "menu_actions/menu_actions.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace desktop::app_menu {
namespace {
constexpr std::string_view kTarget = "desktop_lib::app_menu";
}

// Each custom id needs a matching branch in handle_menu_event, otherwise a click ends in a debug
// line and nothing else. The predefined Edit items carry no id here and have no branch there. The
// two Close Window items have separate ids but share a shortcut and an action.
std::vector<platform::MenuItem> app_menu_items() {
  using platform::MenuItem;
  using platform::MenuItemKind;
  return {
      MenuItem::submenu("Kestrum Agorix",
                        {MenuItem::custom("app_menu_about", "About"), MenuItem::separator(),
                         MenuItem::custom("check_updates", "Check for Updates"),
                         MenuItem::separator(), MenuItem::custom("quit", "Quit", "CmdOrCtrl+Q")}),
      MenuItem::submenu(
          "File",
          {MenuItem::custom("open_command_palette", "Type a menu command...", "CmdOrCtrl+K"),
           MenuItem::separator(),
           MenuItem::custom("file_close_window", "Close Window", "CmdOrCtrl+W")}),
      MenuItem::submenu(
          "Edit",
          {MenuItem::predefined(MenuItemKind::Undo), MenuItem::predefined(MenuItemKind::Redo),
           MenuItem::separator(), MenuItem::predefined(MenuItemKind::Cut),
           MenuItem::predefined(MenuItemKind::Copy), MenuItem::predefined(MenuItemKind::Paste),
           MenuItem::separator(), MenuItem::predefined(MenuItemKind::SelectAll)}),
      MenuItem::submenu("View", {MenuItem::custom("toggle_fullscreen", "Toggle Full Screen", "F11"),
                                 MenuItem::separator(), MenuItem::custom("logs", "Logs")}),
      MenuItem::submenu("Window",
                        {MenuItem::custom("show", "Show"), MenuItem::separator(),
                         MenuItem::custom("window_close_window", "Close Window", "CmdOrCtrl+W")}),
      MenuItem::submenu("Help", {MenuItem::custom("show_app_details", "Show App Details")}),
  };
}

Status setup_app_menu(shell::App& app) {
  // The success line is written only after the install worked; a failure is returned unlogged for
  // the caller to handle.
  if (auto installed = app.set_app_menu(app_menu_items()); !installed) return installed;
  log::info(kTarget, "✅ Application menu initialized successfully");
  return {};
}

namespace {

// The ordinary close request, as the window's own button sends it: the run-event handling
// decides (quit confirmation, or hiding during an install).
void close_main_window(shell::RunningApp& app) {
  // The window is looked up on each click and may be absent, in which case the click is logged and
  // dropped.
  auto* window = app.window("main");
  if (!window) {
    log::warn(kTarget, "No main window found to close");
    return;
  }
  window->close();
}

void toggle_fullscreen(shell::RunningApp& app) {
  auto* window = app.window("main");
  if (!window) {
    log::warn(kTarget, "No main window found to toggle fullscreen");
    return;
  }
  // The current state is asked from the window and not remembered here, so the toggle stays right
  // when fullscreen was changed by other means. If the query fails nothing is changed, since the
  // opposite state is unknown.
  auto fullscreen = window->is_fullscreen();
  if (!fullscreen) {
    log::error(kTarget, "Failed to get fullscreen state: {}", fullscreen.error());
    return;
  }
  bool next = !*fullscreen;
  if (auto set = window->set_fullscreen(next); !set) {
    log::error(kTarget, "Failed to toggle fullscreen: {}", set.error());
    return;
  }
  // Logs the state that was requested, after the window accepted it.
  log::info(kTarget, "Fullscreen toggled to: {}", next);
}

// To every window and page that listens, not to "main" alone.
void open_command_palette(shell::RunningApp& app) {
  // The event carries no data; the null is its whole payload.
  app.emit("open_command_palette", nullptr);
  log::debug(kTarget, "Emitted open_command_palette event to frontend");
}

}  // namespace

// Compares the id with each known one and returns after the first match, so a click triggers at
// most one action. The returns pass on void results.
void handle_menu_event(shell::RunningApp& app, const std::string& id) {
  using namespace menu_actions;
  if (id == "show") return restore_app_window(app);
  if (id == "logs") return open_logs_directory(app);
  if (id == "quit") return show_quit_confirmation(app);
  if (id == "check_updates") return check_for_updates_from_menu(app);
  // Two items in different submenus open the same dialog.
  if (id == "app_menu_about" || id == "show_app_details") return show_about_dialog(app);
  if (id == "file_close_window" || id == "window_close_window") return close_main_window(app);
  if (id == "toggle_fullscreen") return toggle_fullscreen(app);
  if (id == "open_command_palette") return open_command_palette(app);
  // Unknown ids are harmless and end here, at debug level.
  log::debug(kTarget, "Unhandled menu event: {}", id);
}

}  // namespace desktop::app_menu
