// Where links of the program's scheme come from: the launch that started the program, and
// launches while it runs. The shell's deep-link component decides which of them are links.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace desktop::platform {

class DeepLinkSource {
 public:
  using OnLaterLaunch = std::function<void(std::vector<std::string> arguments)>;

  virtual ~DeepLinkSource() = default;
  // What the program was started with that may hold links (the program's own path left out).
  virtual Result<std::vector<std::string>> startup_arguments() = 0;
  // Each later launch's arguments, on the main thread. One handler; a later call replaces it.
  virtual void on_later_launch(OnLaterLaunch handler) = 0;
};

}  // namespace desktop::platform
