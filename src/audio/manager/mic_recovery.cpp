#include "audio/manager/mic_recovery.h"

#include <limits>

#include "runtime/log.h"
#include "runtime/recv_for.h"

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

namespace {

// Logs under the worker's target: the restart is part of the capture session.
constexpr std::string_view kTarget = "desktop_lib::audio::manager::worker";

RestartOutcome abandoned_before_opening() {
  return {std::nullopt, Err(std::string("mic restart abandoned before opening a device")), false};
}

// Marks a device busy for as long as a call that can hang is working on it.
class BusyClaim {
 public:
  BusyClaim(BusyDevices& busy, const std::optional<microphone::InputDeviceEntry>& device)
      : busy_(busy), id_(device ? std::optional<std::string>(device->id) : std::nullopt) {
    if (id_) busy_.claim(*id_);
  }
  ~BusyClaim() {
    if (id_) busy_.release(*id_);
  }
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;

 private:
  BusyDevices& busy_;
  std::optional<std::string> id_;
};

}  // namespace

std::string device_name(const std::optional<microphone::InputDeviceEntry>& device) {
  return device ? device->name : std::string("system default");
}

RestartOutcome restart_mic_blocking(RestartJob job) {
  const auto target = microphone::restart_target_name(job.target);
  if (job.old_stream) {
    job.progress->working_on(job.current);
    {
      BusyClaim claim(*job.busy, job.current);
      job.old_stream.reset();
    }
    log::debug(kTarget, "🔧 Dropped existing mic stream");
  }
  if (job.progress->abandoned.load()) {
    log::warn(kTarget, "🔄 Mic restart ({}) abandoned after the old stream's drop; not opening",
              target);
    return abandoned_before_opening();
  }
  auto entries = job.opener->enumerate_inputs();
  auto choice = microphone::choose_restart_device(job.target, entries, job.tried, job.current);
  log::info(kTarget, "🔄 Opening microphone \"{}\" ({}; {} input(s) enumerated)",
            device_name(choice.chosen), target, entries.size());
  if (job.progress->abandoned.load()) return abandoned_before_opening();
  if (choice.chosen && job.busy->busy(choice.chosen->id)) {
    return {choice.chosen,
            Err(fmt::format("device \"{}\" is still held by an earlier restart that did not "
                            "finish",
                            choice.chosen->name)),
            choice.reset_tried};
  }
  job.progress->working_on(choice.chosen);
  BusyClaim claim(*job.busy, choice.chosen);
  auto opened =
      job.opener->open_input(choice.chosen ? &*choice.chosen : nullptr, job.event_bus, job.mic_tx);
  return {choice.chosen, std::move(opened), choice.reset_tried};
}

boost::asio::awaitable<void> restart_mic_with_watchdog(runtime::JoinHandle<RestartOutcome> body,
                                                       std::shared_ptr<RestartProgress> progress,
                                                       std::shared_ptr<runtime::Clock> clock,
                                                       runtime::Sender<RestartOutcome> tx) {
  auto waiting = body.join_for(*clock, kRestartWatchdog);
  auto ended = co_await std::move(waiting);
  if (ended.ok()) {
    (void)tx.try_send(std::move(ended).value());
  } else if (ended.error().kind == runtime::JoinError::Kind::abandoned) {
    progress->abandoned.store(true);
    (void)tx.try_send(RestartOutcome{
        progress->current(),
        Err(fmt::format("mic restart did not complete within {}s (wedged device?); abandoned",
                        kRestartWatchdog.count())),
        false});
  } else {
    (void)tx.try_send(RestartOutcome{
        std::nullopt, Err("mic restart task failed: " + ended.error().message), false});
  }
}

}  // namespace desktop::audio::manager
