// Desktop notifications (toasts).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace desktop::platform {

struct Toast {
  std::string app_id;  // the application the toast is shown for
  std::string title;
  std::string body;  // one line
  // Called when the user clicks the toast, on a thread of the notification service.
  std::function<void()> on_activate;
  // The desktop entry ("<name>.desktop" without the suffix) the desktop shows the toast under.
  std::optional<std::string> desktop_entry;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows the toast silently. Fails with the platform's description when it is refused.
  virtual Status show(Toast toast) = 0;
};

}  // namespace desktop::platform
