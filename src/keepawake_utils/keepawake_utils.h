// Keep-awake while capturing: the shared state that holds the current request.
#pragma once

#include <string_view>

#include "runtime/result.h"

namespace desktop::keepawake_utils {

// Holds at most one keep-awake assertion behind its own mutex. The desktop-integration side
// implements it over the platform's keep-awake facility.
class KeepAwakeState {
 public:
  virtual ~KeepAwakeState() = default;
  // Replaces the held assertion by one with these flags; all false keeps nothing awake.
  // Fails with "Failed to update keep-awake: {}".
  virtual Status update(bool display, bool idle, bool sleep, std::string_view reason) = 0;
};

inline Status update_keepawake(KeepAwakeState& state, bool display, bool idle, bool sleep,
                               std::string_view reason) {
  return state.update(display, idle, sleep, reason);
}

}  // namespace desktop::keepawake_utils
