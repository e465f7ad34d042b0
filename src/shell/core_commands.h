// The shell's own component commands that pages reach through the global interface: window,
// webview, menu, tray, image and resources. On Linux only the window queries and actions the
// shell can honour answer; every other one answers "{command} is not supported on this
// platform" (never the access refusal, which the check before it gives).
#pragma once

#include <string>
#include <string_view>

#include "shell/invocation.h"

namespace desktop::shell {

std::string not_supported_error(std::string_view command);

// Handles the call when its key belongs to one of these components; false otherwise.
bool handle_core_command(App& app, Invocation& call);

}  // namespace desktop::shell
