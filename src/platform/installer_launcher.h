// Starts a downloaded, verified installer: the program, its arguments one by one, and the same
// joined into the one command line the Windows shell takes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace desktop::platform {

struct InstallerLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::string line;
};

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Returns once the installer has started; the system's message when it could not start.
  virtual Status launch(const InstallerLaunch& launch) = 0;
};

}  // namespace desktop::platform
