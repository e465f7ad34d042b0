// Whether another application is recording from a microphone now, and from which device.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace desktop::platform {

struct MicrophoneUse {
  bool in_use = false;
  std::optional<std::string> device;  // the recorded device's description, when known
};

class MicrophoneUseProbe {
 public:
  virtual ~MicrophoneUseProbe() = default;
  // Blocking; the system's message when the question cannot be answered.
  virtual Result<MicrophoneUse> current_use() = 0;
};

}  // namespace desktop::platform
