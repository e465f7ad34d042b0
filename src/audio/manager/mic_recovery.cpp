#include "audio/manager/mic_recovery.h"

#include <limits>

namespace desktop::audio::manager {

runtime::Clock::duration fast_delay(const MicRecoveryPolicy& policy, std::uint32_t n) {
  using Rep = runtime::Clock::duration::rep;
  const Rep max = policy.max_delay.count();
  Rep delay = policy.base_delay.count();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (policy.multiplier != 0 && delay > std::numeric_limits<Rep>::max() / Rep(policy.multiplier))
      return policy.max_delay;
    delay *= Rep(policy.multiplier);
    if (delay >= max) return policy.max_delay;
  }
  return runtime::Clock::duration(std::min(delay, max));
}

RecoveryStep MicRecoveryState::next_step(const MicRecoveryPolicy& policy,
                                         runtime::Clock::time_point now) {
  using Kind = RecoveryStep::Kind;
  switch (phase) {
    case RecoveryPhase::Idle:
      return {Kind::Idle, attempt, deadline};
    case RecoveryPhase::Fast:
      if (attempt >= policy.max_fast_attempts) {
        phase = RecoveryPhase::Degraded;
        attempt = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
        deadline = now + policy.background_interval;
        return {Kind::Exhausted, attempt, deadline};
      }
      deadline = now + fast_delay(policy, attempt);
      ++attempt;
      return {Kind::FastAttempt, attempt, deadline};
    case RecoveryPhase::Degraded:
      if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
      deadline = now + policy.background_interval;
      return {Kind::BackgroundAttempt, attempt, deadline};
  }
  return {Kind::Idle, attempt, deadline};
}

void BusyDevices::claim(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.insert(id);
}

void BusyDevices::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
}

bool BusyDevices::busy(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.count(id) > 0;
}

}  // namespace desktop::audio::manager
