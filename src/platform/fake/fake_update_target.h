// A scripted update identity; it can lose the executable's location.
#pragma once

#include <optional>

#include "platform/update_target.h"

namespace desktop::platform::fake {

class FakeUpdateTarget : public UpdateTarget {
 public:
  UpdateIdentity identity() const override { return identity_value; }
  Result<std::filesystem::path> executable_path() const override {
    if (executable_error) return Err(*executable_error);
    return executable;
  }

  UpdateIdentity identity_value{"windows", "x86_64", "nsis"};
  std::filesystem::path executable = "/opt/kestrum/kestrum";
  std::optional<std::string> executable_error;
};

}  // namespace desktop::platform::fake
