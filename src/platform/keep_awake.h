// Keeping the machine and its display awake while a capture runs.
#pragma once

#include <memory>

#include "runtime/result.h"

namespace desktop::platform {

struct KeepAwakeFlags {
  bool display = false;  // keep the display on
  bool idle = false;     // keep the system from sleeping when idle
  bool sleep = false;    // away mode
  bool operator==(const KeepAwakeFlags&) const = default;
};

// One held request. Destroying it releases the request, whichever thread made it.
class KeepAwakeAssertion {
 public:
  virtual ~KeepAwakeAssertion() = default;
  virtual KeepAwakeFlags flags() const = 0;
};

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // All flags off asks for nothing but still yields an assertion. A refusal fails with
  // "system: " and the platform's message.
  virtual Result<std::unique_ptr<KeepAwakeAssertion>> request(KeepAwakeFlags flags) = 0;
};

}  // namespace desktop::platform
