// The keep-awake state over the platform's keep-awake facility: it holds one assertion at a
// time, replaced on every update.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "keepawake_utils/keepawake_utils.h"
#include "platform/keep_awake.h"

namespace desktop::shell {
class StateRegistry;
}

namespace desktop::keepawake_utils {

class AssertionKeepAwakeState final : public KeepAwakeState {
 public:
  // Starts with an assertion that keeps nothing awake; fails when even that is refused.
  static Result<std::shared_ptr<AssertionKeepAwakeState>> create(
      std::shared_ptr<platform::KeepAwake> facility);

  Status update(bool display, bool idle, bool sleep, std::string_view reason) override;

 private:
  explicit AssertionKeepAwakeState(std::shared_ptr<platform::KeepAwake> facility)
      : facility_(std::move(facility)) {}

  std::shared_ptr<platform::KeepAwake> facility_;
  std::mutex mutex_;
  std::unique_ptr<platform::KeepAwakeAssertion> held_;
};

// The update through the managed state; succeeds without one (logged at debug).
Status update_keepawake_from_state(const shell::StateRegistry& states, bool display, bool idle,
                                   bool sleep, std::string_view reason);

}  // namespace desktop::keepawake_utils
