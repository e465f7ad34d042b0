// The shell's own component commands that pages reach through the global interface: window,
// webview, menu, tray, image and resources. The window and webview queries and actions answer
// from the windowing system; the rest (menu, tray, image, resources, and the window commands
// the desktop has no meaning for) answer "{command} is not supported on this platform" (never
// the access refusal, which the check before it gives).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invocation.h"

namespace desktop::shell {

class Window;

// What the core commands need of the application: its windows by label and the main thread.
class CoreCommandHost {
 public:
  virtual ~CoreCommandHost() = default;
  // Main thread: the window with this label, or null.
  virtual Window* window(std::string_view label) = 0;
  // Main thread: the labels of the open windows.
  virtual std::vector<std::string> window_labels() const = 0;
  // Any thread: queues `job` for the main thread.
  virtual void run_on_main(std::function<void()> job) = 0;
};

std::string not_supported_error(std::string_view command);

// Handles the call when its key belongs to one of these components; false otherwise.
bool handle_core_command(CoreCommandHost& app, Invocation& call);

}  // namespace desktop::shell
