// The shell's own component commands that pages reach through the global interface: window,
// webview, menu, tray, image and resources. The window and webview queries and actions answer
// from the windowing system; the rest (menu, tray, image, resources, and the window commands
// the desktop has no meaning for) answer "{command} is not supported on this platform" (never
// the access refusal, which the check before it gives).
#pragma once

#include <string>
#include <string_view>

#include "shell/invocation.h"

namespace desktop::shell {

class App;

std::string not_supported_error(std::string_view command);

// Handles the call when its key belongs to one of these components; false otherwise.
bool handle_core_command(App& app, Invocation& call);

}  // namespace desktop::shell
