// An icon in the desktop's tray (status notifier area) with its own menu.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/menu.h"
#include "runtime/result.h"

namespace desktop::platform {

struct TrayIcon {
  std::string id;
  std::vector<std::uint8_t> png;  // the image; empty: the desktop's generic program icon
  std::vector<MenuItem> menu;     // custom items and separators
  // The menu opens on a left click as well; the icon itself then has no action of its own.
  bool menu_on_left_click = true;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the icon until the program ends; clicks on its menu go to `on_click` on the main
  // thread. A desktop without a tray host is no failure: the icon appears once one runs.
  virtual Status add(TrayIcon icon, MenuClick on_click) = 0;
};

}  // namespace desktop::platform
