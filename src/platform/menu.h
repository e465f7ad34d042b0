// Menus as the shell hands them to the platform: custom items with an id, a label and an
// accelerator, the standard edit items, separators and submenus. One menu serves the whole
// application: every window without a menu of its own shows it, windows created later too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace desktop::platform {

enum class MenuItemKind { Custom, Separator, Undo, Redo, Cut, Copy, Paste, SelectAll, Submenu };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Custom;
  std::string id;               // custom items; what a click reports
  std::string label;            // custom items and submenus; the edit items use the platform's
  std::string accelerator;      // "CmdOrCtrl+K", "F11"; empty for none
  std::vector<MenuItem> items;  // a submenu's

  static MenuItem custom(std::string id, std::string label, std::string accelerator = {}) {
    return {MenuItemKind::Custom, std::move(id), std::move(label), std::move(accelerator), {}};
  }
  static MenuItem separator() { return {MenuItemKind::Separator, {}, {}, {}, {}}; }
  static MenuItem predefined(MenuItemKind kind) { return {kind, {}, {}, {}, {}}; }
  static MenuItem submenu(std::string label, std::vector<MenuItem> items) {
    return {MenuItemKind::Submenu, {}, std::move(label), {}, std::move(items)};
  }
};

// A click on a custom item, by its id; main thread.
using MenuClick = std::function<void(const std::string& id)>;

class Menus {
 public:
  virtual ~Menus() = default;
  // Installs the application menu (its submenus in order). Fails, installing nothing, on an
  // item the platform cannot make (an accelerator it cannot read, for one).
  virtual Status set_application_menu(std::vector<MenuItem> submenus) = 0;
  // The handler of the application menu's clicks; one, a later call replaces it.
  virtual void on_click(MenuClick handler) = 0;
};

}  // namespace desktop::platform
