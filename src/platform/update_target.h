// Who the running program is to the update endpoint: the target and architecture it asks for,
// the installer kind it was packaged with, and where its executable lives.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/result.h"

namespace desktop::platform {

struct UpdateIdentity {
  std::string target;          // "windows"
  std::string arch;            // "x86_64"
  std::string installer_kind;  // "deb", "rpm", "appimage", "msi", "nsis" or "unknown"
};

class UpdateTarget {
 public:
  virtual ~UpdateTarget() = default;
  virtual UpdateIdentity identity() const = 0;
  // The running executable; the system's message when it cannot be found.
  virtual Result<std::filesystem::path> executable_path() const = 0;
};

}  // namespace desktop::platform
