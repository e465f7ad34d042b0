// The set-up hook: creates every shared service, registers each as a managed state in a fixed
// order, opens the main window and starts the start-up tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace desktop::runtime {
class Runtime;
}
namespace desktop::platform {
class AudioHost;
}
namespace desktop::shell {
class App;
}

namespace desktop::lib {

struct SetupOptions {
  std::shared_ptr<runtime::Runtime> runtime;           // the shell's asynchronous runtime
  std::shared_ptr<platform::AudioHost> audio_host;     // for the polling device manager
  std::optional<std::string> use_mock_device_manager;  // the value of USE_MOCK_DEVICE_MANAGER
  // Told the name of each managed state as it is registered.
  std::function<void(std::string_view)> on_registered;
};

// Needs the event bus and AppServices registered first (setup does that).
Status setup_hook(shell::App& app, const SetupOptions& options);

}  // namespace desktop::lib
