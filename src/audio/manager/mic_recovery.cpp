/*
 * Brings a lost or stalled microphone back by closing its stream and opening a device again, first
 * with growing delays and then at a steady background interval. Events and timers reach the
 * session's side, which starts at most one restart at a time; the device calls run on a blocking
 * thread, and a watchdog coroutine passes their outcome back through a one-place channel. The
 * caller waits on wake() while waiting() is true, then lets run_due() take the outcome or make the
 * next attempt. Opening a stream does not end a recovery: only arriving frames or an explicit
 * restart request do.
 */
#include "audio/manager/mic_recovery.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <variant>

#include "runtime/first_ready.h"
#include "runtime/log.h"
#include "runtime/recv_for.h"
#include "runtime/runtime.h"
#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager {

// The delay after n multiplications, never above max_delay. With a base of 1 s, a multiplier of 2
// and a maximum of 10 s, n = 3 gives 8 s and n = 4 would give 16 s, so it gives 10 s.
runtime::Clock::duration fast_delay(const MicRecoveryPolicy& policy, std::uint32_t n) {
  using Rep = runtime::Clock::duration::rep;
  const Rep max = policy.max_delay.count();
  Rep delay = policy.base_delay.count();
  for (std::uint32_t i = 0; i < n; ++i) {
    // Checked before multiplying, because signed overflow is undefined; a product that would not
    // fit is above the maximum anyway. The test for 0 guards the division.
    if (policy.multiplier != 0 && delay > std::numeric_limits<Rep>::max() / Rep(policy.multiplier))
      return policy.max_delay;
    delay *= Rep(policy.multiplier);
    if (delay >= max) return policy.max_delay;
  }
  return runtime::Clock::duration(std::min(delay, max));
}

// Moves the state on by one attempt and sets the deadline of the one after it. Recovery starts at
// attempt 1, already made by whoever started it, so with max_fast_attempts of 3 the calls give
// FastAttempt 2, FastAttempt 3, Exhausted 4, then BackgroundAttempt 5 and onwards.
RecoveryStep MicRecoveryState::next_step(const MicRecoveryPolicy& policy,
                                         runtime::Clock::time_point now) {
  using Kind = RecoveryStep::Kind;
  switch (phase) {
    case RecoveryPhase::Idle:
      return {Kind::Idle, attempt, deadline};
    case RecoveryPhase::Fast:
      if (attempt >= policy.max_fast_attempts) {
        phase = RecoveryPhase::Degraded;
        // Held at the largest value instead of wrapping to 0, which would make a long recovery
        // look like a new one.
        attempt = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
        deadline = now + policy.background_interval;
        return {Kind::Exhausted, attempt, deadline};
      }
      // Uses the count before it is raised: the state starts with base_delay as its first wait,
      // and attempt 1 then gives the base multiplied once.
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

// Device ids whose restart body is inside a device call that may hang; shared by the session's
// restarts, so a restart does not pile onto a wedged device.
class BusyDevices {
 public:
  void claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.insert(id);
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Erases one entry, not all with this id: two bodies may hold the same device, and it stays
    // busy until the last of them lets go.
    if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
  }
  bool busy(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return ids_.count(id) > 0;
  }

 private:
  mutable std::mutex mutex_;
  // A multiset, so that claims on one id are counted.
  std::multiset<std::string> ids_;
};

// What one restart's blocking body is working on, for the watchdog that may give up on it.
struct RestartProgress {
  // Set on the session's side and read by the blocking body between its steps. It cannot interrupt
  // a device call that is already hanging.
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::optional<microphone::InputDeviceEntry> device;  // the one being closed, then opened

  void working_on(std::optional<microphone::InputDeviceEntry> entry) {
    std::lock_guard lock(mutex);
    device = std::move(entry);
  }
  std::optional<microphone::InputDeviceEntry> current() {
    std::lock_guard lock(mutex);
    return device;
  }
};

namespace {

namespace bus = services::event_bus;
using microphone::MicRestartTarget;

// Logs under the worker's target: the restart is part of the capture session.
constexpr std::string_view kTarget = "desktop_lib::audio::manager::worker";

// Counts for the whole body: closing the old stream, listing the devices and opening the new one.
constexpr std::chrono::seconds kRestartWatchdog{10};

// The name logs give a device; "system default" when none is chosen.
std::string device_name(const std::optional<microphone::InputDeviceEntry>& device) {
  return device ? device->name : std::string("system default");
}

RestartOutcome abandoned_before_opening() {
  return {std::nullopt, Err(std::string("mic restart abandoned before opening a device")), false};
}

// Marks a device busy for as long as a call that can hang is working on it.
class BusyClaim {
 public:
  // With no device there is no id to claim, so a stream on the system default is not marked busy.
  // The id is copied, so the release does not depend on the entry still being there.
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

// What one restart's blocking body needs: the stream to close and what picks and opens the next.
struct RestartJob {
  // Owned by the job, so that closing the stream, which may hang, happens on the blocking thread.
  std::optional<microphone::MicrophoneStream> old_stream;
  std::shared_ptr<RestartProgress> progress;
  MicRestartTarget target;
  std::shared_ptr<microphone::MicrophoneOpener> opener;
  std::optional<microphone::InputDeviceEntry> current;
  std::vector<std::string> tried;
  std::shared_ptr<bus::EventBus> event_bus;
  ChunkSenderPtr mic_tx;
  std::shared_ptr<BusyDevices> busy;
};

// On a blocking-pool thread: closes the old stream, picks the device and opens it. Before each
// call that can hang it says which device it is working on, so a watchdog that gives up can name
// it; a device an earlier body is still stuck on is not touched again.
RestartOutcome restart_mic_blocking(RestartJob job) {
  const auto target = microphone::restart_target_name(job.target);
  if (job.old_stream) {
    job.progress->working_on(job.current);
    {
      // The inner scope ends this claim as soon as the stream is closed. Were it still held at the
      // busy check below, a restart on the same device would refuse itself.
      BusyClaim claim(*job.busy, job.current);
      job.old_stream.reset();
    }
    log::debug(kTarget, "🔧 Dropped existing mic stream");
  }
  // Closing may have outlasted the watchdog. By then the session may have started another restart,
  // and opening here would compete with it.
  if (job.progress->abandoned.load()) {
    log::warn(kTarget, "🔄 Mic restart ({}) abandoned after the old stream's drop; not opening",
              target);
    return abandoned_before_opening();
  }
  auto entries = job.opener->enumerate_inputs();
  auto choice = microphone::choose_restart_device(job.target, entries, job.tried, job.current);
  log::info(kTarget, "🔄 Opening microphone \"{}\" ({}; {} input(s) enumerated)",
            device_name(choice.chosen), target, entries.size());
  // Asked again, since listing the devices takes time as well.
  if (job.progress->abandoned.load()) return abandoned_before_opening();
  // A failure here still names the device, so finish_restart() puts it on the tried list and a
  // later attempt can choose another.
  if (choice.chosen && job.busy->busy(choice.chosen->id)) {
    return {choice.chosen,
            Err(fmt::format("device \"{}\" is still held by an earlier restart that did not "
                            "finish",
                            choice.chosen->name)),
            choice.reset_tried};
  }
  job.progress->working_on(choice.chosen);
  // Held until open_input() returns, even if the watchdog has given up by then; that is how a
  // later restart learns that the device is stuck.
  BusyClaim claim(*job.busy, choice.chosen);
  auto opened =
      job.opener->open_input(choice.chosen ? &*choice.chosen : nullptr, job.event_bus, job.mic_tx);
  return {choice.chosen, std::move(opened), choice.reset_tried};
}

// Waits for `body` at most kRestartWatchdog and hands the outcome to the session through `tx`,
// which the session only polls or waits on for readiness: a select that takes nothing can lose
// nothing.
boost::asio::awaitable<void> restart_mic_with_watchdog(runtime::JoinHandle<RestartOutcome> body,
                                                       std::shared_ptr<RestartProgress> progress,
                                                       std::shared_ptr<runtime::Clock> clock,
                                                       runtime::Sender<RestartOutcome> tx) {
  // Giving up ends the wait, not the body: the blocking thread stays inside its call until that
  // returns.
  auto waiting = body.join_for(*clock, kRestartWatchdog);
  auto ended = co_await std::move(waiting);
  // Each branch sends once into a channel with room for one, so the send does not find it full. It
  // fails when the session has dropped the receiver, and the outcome is then of no use to anyone.
  if (ended.ok()) {
    (void)tx.try_send(std::move(ended).value());
  } else if (ended.error().kind == runtime::JoinError::Kind::abandoned) {
    // Set before the outcome is sent, so the old body is already told to stop when the session
    // acts on the failure and starts another restart.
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

}  // namespace

records::DeviceInfo to_device_info(const microphone::InputDeviceEntry& entry) {
  return {entry.id, entry.name, true, entry.is_default};
}

MicRecovery::MicRecovery(SessionMicrophone mic)
    : mic_(std::move(mic)), busy_devices_(std::make_shared<BusyDevices>()) {}

MicRecovery::~MicRecovery() = default;

// Counts the restart requested here as attempt 1. It asks for the next device at once, since there
// is no stream whose device could be tried again.
void MicRecovery::start_without_microphone(const std::string& error) {
  log::warn(kTarget,
            "🔧 No microphone opened at session start, starting automatic recovery (attempt "
            "1/{}): {}",
            policy_.max_fast_attempts, error);
  last_error_ = error;
  mic_.event_bus->publish(records::MicrophoneRecoveryAttempt{1, policy_.max_fast_attempts});
  record_failed_request(1, request_restart(MicRestartTarget::NextDevice));
  // Set even if the request was refused, so the timer tries again after base_delay.
  state_ = MicRecoveryState{RecoveryPhase::Fast, 1, now() + policy_.base_delay};
}

// Answers whether the event was one of the recovery's own; others are left to the caller.
bool MicRecovery::handle(const records::AppEvent& event) {
  if (std::holds_alternative<records::RestartAudioStream>(event)) {
    on_restart_asked();
  } else if (auto* stalled = std::get_if<records::MicrophoneStreamStalled>(&event)) {
    on_stall(stalled->stall_duration_secs);
  } else if (std::holds_alternative<records::MicrophoneStreamRecovered>(event)) {
    on_frames("recovered after stall");
  } else if (std::holds_alternative<records::MicrophoneFramesStarted>(event)) {
    on_frames("first frames of the session");
  } else {
    return false;
  }
  return true;
}

// Ends the automatic retries before asking for the default device, so no timer replaces the stream
// while this restart runs. One already in flight is not cancelled: the request waits behind it.
void MicRecovery::on_restart_asked() {
  log::info(kTarget, "🔄 Received RestartAudioStream event, restarting audio capture");
  if (state_.phase != RecoveryPhase::Idle) {
    log::info(kTarget, "Cancelling ongoing mic recovery due to RestartAudioStream");
    state_.phase = RecoveryPhase::Idle;
  }
  (void)request_restart(MicRestartTarget::DefaultDevice);  // the request logs its error
}

// A stall told during a recovery changes nothing; starting over would put the attempt count and
// the delay back to their first values each time.
void MicRecovery::on_stall(std::uint64_t stall_secs) {
  if (state_.phase != RecoveryPhase::Idle) {
    log::debug(kTarget,
               "Ignoring MicrophoneStreamStalled — recovery already in progress (attempt {}{})",
               state_.attempt, state_.phase == RecoveryPhase::Degraded ? ", background phase" : "");
    return;
  }
  log::error(kTarget,
             "❌ Mic stream stalled ({}s, device \"{}\"), starting automatic recovery (attempt "
             "1/{})",
             stall_secs, device_name(mic_.device), policy_.max_fast_attempts);
  mic_.event_bus->publish(records::MicrophoneRecoveryAttempt{1, policy_.max_fast_attempts});
  // The first attempt stays on the same device, as a stall may be passing; the timer's later
  // attempts ask for the next one.
  record_failed_request(1, request_restart(MicRestartTarget::SameDevice));
  state_ = MicRecoveryState{RecoveryPhase::Fast, 1, now() + policy_.base_delay};
}

// The real end of a recovery. Clearing the tried devices lets the next recovery consider all of
// them again.
void MicRecovery::on_frames(std::string_view why) {
  if (state_.phase == RecoveryPhase::Idle) return;
  log::info(kTarget,
            "✅ Mic frames flowing during automatic recovery (attempt {}, {}), cancelling retries",
            state_.attempt, why);
  state_.phase = RecoveryPhase::Idle;
  last_error_.reset();
  tried_device_ids_.clear();
}

// Does at most one piece of work and answers whether it did any. A finished restart goes first,
// because its outcome can push back the deadline that the timer check reads.
bool MicRecovery::run_due() {
  if (finish_due_restart()) return true;
  if (state_.phase == RecoveryPhase::Idle || now() < state_.deadline) return false;
  on_timer();
  return true;
}

bool MicRecovery::finish_due_restart() {
  if (!restart_in_flight_) return false;
  auto taken = restart_in_flight_->outcome.try_recv();
  if (taken.ok()) {
    on_restart_finished(std::move(taken).value());
    return true;
  }
  // Another error means that the restart is still running. A closed channel means that its sender
  // went away without an outcome; this is handled as a failure, since a restart left marked as in
  // flight would block all later ones.
  if (taken.error() != runtime::RecvError::closed) return false;
  on_restart_finished(RestartOutcome{
      std::nullopt, Err(std::string("mic restart task failed: it ended without an outcome")),
      false});
  return true;
}

// Makes the attempt that is due. If a restart is still in flight the attempt is counted and
// published all the same, but request_restart() skips it.
void MicRecovery::on_timer() {
  const auto step = state_.next_step(policy_, now());
  using Kind = RecoveryStep::Kind;
  if (step.kind == Kind::Idle) return;
  // Measured after the step, when time has moved on: the whole seconds below the remainder.
  const auto left = step.deadline - now();
  const auto secs =
      left > runtime::Clock::duration::zero()
          ? std::chrono::duration_cast<std::chrono::seconds>(left - std::chrono::nanoseconds(1))
                .count()
          : 0;
  if (step.kind == Kind::FastAttempt) {
    log::warn(kTarget, "🔧 Mic recovery attempt {}/{} (backoff elapsed)", step.attempt,
              policy_.max_fast_attempts);
  } else if (step.kind == Kind::BackgroundAttempt) {
    log::info(kTarget, "🔧 Background mic recovery attempt {} (next in {}s)", step.attempt, secs);
  } else {
    // Exhausted is told once, on the change to the background phase. It is an attempt too: control
    // goes on to the request below, so with a maximum of 5 the event published there carries
    // attempt 6.
    const std::string reason =
        last_error_ ? fmt::format("Max recovery attempts exhausted. Last error: {}", *last_error_)
                    : std::string("Max recovery attempts exhausted");
    log::error(kTarget,
               "❌ All fast mic recovery attempts exhausted — session degraded (no microphone), "
               "retrying now and then every {}s. {}",
               secs, reason);
    mic_.event_bus->publish(records::MicrophoneRecoveryFailed{reason});
    mic_.unbind_mute();
  }
  mic_.event_bus->publish(
      records::MicrophoneRecoveryAttempt{step.attempt, policy_.max_fast_attempts});
  record_failed_request(step.attempt, request_restart(MicRestartTarget::NextDevice));
}

// True exactly when wake() has at least one source to wait for.
bool MicRecovery::waiting() const {
  return state_.phase != RecoveryPhase::Idle || restart_in_flight_;
}

// Completes when the deadline passes or the restart's outcome is there, whichever comes first. It
// takes and changes nothing, so a wait that is dropped loses nothing; run_due() does the work.
boost::asio::awaitable<MicRecovery::Wake> MicRecovery::wake() {
  std::array<Source, 2> wakers{};
  std::size_t n = 0;
  if (state_.phase != RecoveryPhase::Idle) wakers[n++] = Source::Timer;
  if (restart_in_flight_) wakers[n++] = Source::Restart;
  return runtime::first_ready<Wake>(wakers, n, [this](Source s) { return wait_for(s); });
}

boost::asio::awaitable<MicRecovery::Wake> MicRecovery::wait_for(Source source) {
  if (source == Source::Timer) {
    auto sleeping = mic_.clock->sleep_until(state_.deadline);
    co_await std::move(sleeping);
  } else {
    // Waits for readiness without receiving. The restart must be in flight here, which wake()
    // checks before it lists this source.
    auto readying = restart_in_flight_->outcome.ready();
    co_await std::move(readying);
  }
  co_return Wake{};
}

void MicRecovery::abandon() {
  if (!restart_in_flight_) return;
  // Its blocking body opens nothing once it sees this; nobody waits for it.
  restart_in_flight_->progress->abandoned.store(true);
  restart_in_flight_.reset();
}

// Starts a restart and returns without waiting for it. Success means started, queued or skipped;
// whether a device opened is known only in on_restart_finished().
Status MicRecovery::request_restart(MicRestartTarget target) {
  const auto name = microphone::restart_target_name(target);
  if (restart_in_flight_) {
    // An explicit request must not be lost, so it is kept for later; several of them become one.
    // An automatic attempt can be skipped, as the timer brings another.
    if (target == MicRestartTarget::DefaultDevice) {
      log::debug(kTarget, "🔄 Mic restart ({}) queued behind the one in flight", name);
      queued_restart_ = MicRestartTarget::DefaultDevice;
    } else {
      log::debug(kTarget, "🔄 Mic restart ({}) skipped: one is already in flight", name);
    }
    return {};
  }
  log::debug(kTarget, "🔄 Restarting audio capture ({})...", name);
  // Checked before the current stream is touched, so a refused request leaves it in place.
  if (!mic_.mic_tx) {
    std::string error = "Cannot restart mic stream: mic_tx is None";
    log::error(kTarget, "❌ {}", error);
    return Err(std::move(error));
  }
  std::optional<microphone::MicrophoneStream> old = std::move(mic_.stream);
  // An optional that was moved from still holds a value, so it is emptied explicitly.
  mic_.stream.reset();
  if (old) old->deactivate();
  // The mute binding belongs to the device being left; on the same device it stays.
  // finish_restart() binds again once a stream has opened.
  if (target != MicRestartTarget::SameDevice) mic_.unbind_mute();
  auto progress = std::make_shared<RestartProgress>();
  // The device and the tried list are copied, so the blocking thread does not read members that
  // the session may change meanwhile.
  RestartJob job{std::move(old),    progress,       target,      mic_.opener,  mic_.device,
                 tried_device_ids_, mic_.event_bus, mic_.mic_tx, busy_devices_};
  auto body = mic_.runtime.spawn_blocking(
      [job = std::move(job)]() mutable { return restart_mic_blocking(std::move(job)); });
  auto [tx, rx] = runtime::channel<RestartOutcome>(1);
  (void)mic_.runtime.spawn(
      restart_mic_with_watchdog(std::move(body), progress, mic_.clock, std::move(tx)));
  // The progress is shared with the body and the watchdog, so abandon() can tell the body to stop.
  restart_in_flight_ = RestartInFlight{std::move(rx), std::move(progress)};
  return {};
}

// Clears the in-flight restart first: the queued request below would otherwise find it there and
// only be queued again.
void MicRecovery::on_restart_finished(RestartOutcome finished) {
  restart_in_flight_.reset();
  const bool opened = finish_restart(std::move(finished));
  // The new stream gets two seconds to show frames before the next attempt replaces it.
  if (opened && state_.phase != RecoveryPhase::Idle)
    state_.deadline = std::max(state_.deadline, now() + std::chrono::seconds(2));
  // The queued request runs whether or not this restart succeeded, and it replaces even a stream
  // that has just opened. It is taken out of the queue first, so it runs once.
  if (queued_restart_) {
    const auto target = *queued_restart_;
    queued_restart_.reset();
    if (auto requested = request_restart(target); !requested) {
      log::error(kTarget, "❌ Queued mic restart failed: {}", requested.error());
      last_error_ = requested.error();
    }
  }
}

// Takes over the new stream, or records why there is none, and answers whether one opened. A
// failure leaves mic_.device as it was, so the next choice still knows which device was in use.
bool MicRecovery::finish_restart(RestartOutcome outcome) {
  // Comes before a failure is added below, so the list restarts with just the device that failed
  // now.
  if (outcome.reset_tried_devices) tried_device_ids_.clear();
  const std::string name = device_name(outcome.device);
  if (outcome.result) {
    log::info(kTarget, "✅ Microphone stream restarted on \"{}\"", name);
    mic_.stream.reset();
    // Success leaves the tried list alone: a stream that opens may still deliver nothing, and
    // on_frames() clears the list once it does.
    mic_.stream.emplace(std::move(outcome.result).value());
    if (outcome.device && (!mic_.device || mic_.device->id != outcome.device->id))
      mic_.event_bus->publish(records::DeviceChanged{to_device_info(*outcome.device)});
    mic_.device = std::move(outcome.device);
    mic_.bind_mute();
    return true;
  }
  std::string message =
      fmt::format("Failed to restart mic stream on \"{}\": {}", name, outcome.result.error());
  log::error(kTarget, "❌ {}", message);
  auto& tried = tried_device_ids_;
  // Each id is listed once. Without a device, as when the task itself failed, there is nothing to
  // add.
  if (outcome.device && std::find(tried.begin(), tried.end(), outcome.device->id) == tried.end())
    tried.push_back(outcome.device->id);
  last_error_ = std::move(message);
  return false;
}

// Covers requests refused on the spot, such as one without a chunk sender. Failures to open arrive
// later, through finish_restart().
void MicRecovery::record_failed_request(std::uint32_t attempt, const Status& requested) {
  if (requested) return;
  log::error(kTarget, "❌ Mic restart failed (attempt {}): {}", attempt, requested.error());
  last_error_ = requested.error();
}

}  // namespace desktop::audio::manager
