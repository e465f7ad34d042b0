// The automation plug-in: its page script and a set-up that registers the pending-request table
// and starts the loopback server. Registered only in the dev, staging and local environments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "plugins/webdriver/window_access.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace desktop::runtime {
class Runtime;
class Clock;
}  // namespace desktop::runtime

namespace desktop::plugins::webdriver {

// Whether a build of this deployment preset ("production" or "local") in this environment (as
// detect_environment names it) gets the bridge: never a production build, whatever its API
// host's name holds, and otherwise only dev, staging and local.
bool automation_enabled(std::string_view environment, std::string_view deployment);

struct PluginOptions {
  std::shared_ptr<runtime::Runtime> runtime = nullptr;  // runs the server and its connections
  std::shared_ptr<runtime::Clock> clock = nullptr;
  std::uint16_t port = 0;
  // The script every top-level document gets before its own; the page bridge by default.
  std::string page_script = {};
  // Called once the server listens, with its port (tests bind port 0).
  std::function<void(std::uint16_t)> on_listening = {};
};

// The script the plug-in injects: the page bridge, which defines window.__WEBDRIVER__.
std::string_view page_bridge_script();

// The plug-in "webdriver" as a shell component.
shell::Component init(PluginOptions options);

// Registers WebdriverState and spawns the server without waiting for it. Never fails.
Status webdriver_setup(shell::App& app, const PluginOptions& options);

// The shell's windows as the routes reach them.
std::shared_ptr<WindowAccess> app_window_access(shell::RunningApp& app);

}  // namespace desktop::plugins::webdriver
