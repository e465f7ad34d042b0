/*
 * Turns one look at the microphone into at most one published state change. The run gives up while
 * a capture is active or its cool-down lasts, then asks the detector, reduces the answer to
 * streaming or off and compares it with the remembered state. Equal states end the run silently,
 * so repeated runs with the same answer publish nothing.
 */
#include "background_scheduler/microphone_detection.h"

#include "records/capture_state.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "services/event_bus/event_bus.h"

namespace desktop::background_scheduler {
namespace {

constexpr std::string_view kTarget = "desktop_lib::background_scheduler";

using records::MicrophoneState;

}  // namespace

boost::asio::awaitable<void> run_microphone_detection(MicrophoneDetectionInputs in) {
  auto fields = in.capture_state->copy();
  if (fields.is_running) co_return;
  if (fields.last_stopped_at) {
    // A clock that reads earlier than the stop counts as no time elapsed, so the wait never
    // exceeds the cool-down: a stop 10 s ahead of now leaves 60 s, not 70.
    auto elapsed =
        std::max(runtime::Clock::duration::zero(), in.clock->now() - *fields.last_stopped_at);
    if (elapsed < kMicrophoneCooldown) {
      std::chrono::duration<double> remaining = kMicrophoneCooldown - elapsed;
      log::debug(kTarget, "Mic detection skipped - within cooldown ({:.1f}s remaining)",
                 remaining.count());
      co_return;
    }
  }
  auto usage = in.detect();
  // A failed look leaves the remembered state as it was, so the next good answer is still compared
  // with the last one stored.
  if (!usage) {
    log::error(kTarget, "Microphone detection failed: {}", usage.error());
    co_return;
  }
  bool in_use = usage->in_use;
  // The companion's own virtual device is no external meeting.
  if (in_use && usage->active_device &&
      usage->active_device->find(kCompanionDevice) != std::string::npos) {
    log::debug(kTarget,
               "Mic detection ignored - active device '{}' is a Kestrum capture device, not an "
               "external meeting",
               *usage->active_device);
    in_use = false;
  }
  auto old_state = in.mic_state->get();
  auto new_state = in_use ? MicrophoneState::StreamingAudio : MicrophoneState::Off;
  if (new_state == old_state) co_return;
  log::info(kTarget, "Microphone state changed: {} -> {} (device: {}, manufacturer: {})",
            records::name_of(old_state), records::name_of(new_state), usage->device_name,
            usage->device_manufacturer);
  // Stored before publishing, and the publish result is dropped: the next run finds the states
  // equal and does not send the event again.
  in.mic_state->set(new_state);
  (void)in.bus->publish(records::MicrophoneStateChanged{new_state, old_state, usage->device_name,
                                                        usage->device_manufacturer});
}

}  // namespace desktop::background_scheduler
