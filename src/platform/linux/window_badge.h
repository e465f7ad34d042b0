// The count badge of a window on Linux: the launcher-entry signal that docks and task bars read
// for the application's desktop entry, and the badge drawn into a corner of the window's icon.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/web_view.h"

namespace desktop::platform::linux {

class WindowBadge {
 public:
  // `app_id` names the desktop entry "<app_id>.desktop".
  explicit WindowBadge(std::string app_id) : app_id_(std::move(app_id)) {}
  ~WindowBadge();
  WindowBadge(const WindowBadge&) = delete;
  WindowBadge& operator=(const WindowBadge&) = delete;

  // Shows `icon` on `window`, or takes the badge away; the window keeps its own icon beneath.
  Status apply(GtkWindow* window, const std::optional<OverlayIcon>& icon);

 private:
  Status announce(const std::optional<OverlayIcon>& icon);

  std::string app_id_;
  GdkPixbuf* base_ = nullptr;  // the window's icon before the first badge
  bool base_taken_ = false;
  // Held while the window lives: dropping the last reference closes the bus connection, and
  // with it any signal not yet written out.
  GDBusConnection* bus_ = nullptr;
};

}  // namespace desktop::platform::linux
