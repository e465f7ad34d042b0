// Records installer launches instead of starting anything; can refuse with a set message.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/installer_launcher.h"

namespace desktop::platform::fake {

class FakeInstallerLauncher : public InstallerLauncher {
 public:
  Status launch(const InstallerLaunch& launch) override {
    std::lock_guard lock(mutex_);
    launches_.push_back(launch);
    if (error) return Err(*error);
    return {};
  }
  std::vector<InstallerLaunch> launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }
  std::optional<std::string> error;

 private:
  mutable std::mutex mutex_;
  std::vector<InstallerLaunch> launches_;
};

}  // namespace desktop::platform::fake
