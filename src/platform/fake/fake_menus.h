// The menu and tray facilities for tests: they record what was installed and click on demand.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "platform/menu.h"
#include "platform/tray.h"

namespace desktop::platform::fake {

class FakeMenus : public Menus {
 public:
  Status set_application_menu(std::vector<MenuItem> submenus) override {
    if (fail) return Err(*fail);
    installed = std::move(submenus);
    ++installs;
    return {};
  }
  void on_click(MenuClick handler) override { handler_ = std::move(handler); }
  // A click on a custom item; false when no handler is set.
  bool click(const std::string& id) {
    if (!handler_) return false;
    handler_(id);
    return true;
  }

  std::optional<std::vector<MenuItem>> installed;
  int installs = 0;
  std::optional<std::string> fail;

 private:
  MenuClick handler_;
};

class FakeTray : public Tray {
 public:
  Status add(TrayIcon icon, MenuClick on_click) override {
    if (fail) return Err(*fail);
    icons.push_back(std::move(icon));
    handlers.push_back(std::move(on_click));
    return {};
  }
  // A click on an item of the icon's menu (the last icon added by default).
  bool click(const std::string& id) {
    if (handlers.empty() || !handlers.back()) return false;
    handlers.back()(id);
    return true;
  }

  std::vector<TrayIcon> icons;
  std::vector<MenuClick> handlers;
  std::optional<std::string> fail;
};

}  // namespace desktop::platform::fake
