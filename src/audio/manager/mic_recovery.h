// Microphone recovery: the attempt schedule after a stall (three fast attempts with doubling
// delays, then one every 30 s), and one restart of the microphone stream under a watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/manager/microphone/opener.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace desktop::audio::manager {

struct MicRecoveryPolicy {
  runtime::Clock::duration base_delay = std::chrono::milliseconds(500);
  std::uint32_t multiplier = 2;
  runtime::Clock::duration max_delay = std::chrono::seconds(30);
  std::uint32_t max_fast_attempts = 3;
  runtime::Clock::duration background_interval = std::chrono::seconds(30);
};

enum class RecoveryPhase { Idle, Fast, Degraded };

struct RecoveryStep {
  enum class Kind { FastAttempt, Exhausted, BackgroundAttempt, Idle };
  Kind kind = Kind::Idle;
  std::uint32_t attempt = 0;
  runtime::Clock::time_point deadline{};
  bool operator==(const RecoveryStep&) const = default;
};

struct MicRecoveryState {
  RecoveryPhase phase = RecoveryPhase::Idle;
  std::uint32_t attempt = 0;  // the last attempt made; 1 for the first
  runtime::Clock::time_point deadline{};

  // Moves to the next attempt (in place) and says which kind it is.
  RecoveryStep next_step(const MicRecoveryPolicy& policy, runtime::Clock::time_point now);
};

// `base` × `multiplier`^n, `max_delay` when that is larger or does not fit.
runtime::Clock::duration fast_delay(const MicRecoveryPolicy& policy, std::uint32_t n);

// Device ids whose restart body is inside a device call that may hang; shared by the session's
// restarts, so a restart does not pile onto a wedged device.
class BusyDevices {
 public:
  void claim(const std::string& id);
  void release(const std::string& id);
  bool busy(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::multiset<std::string> ids_;
};

// What one restart's blocking body is working on, for the watchdog that may give up on it.
struct RestartProgress {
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

struct RestartOutcome {
  std::optional<microphone::InputDeviceEntry> device;  // none: the system default, or unknown
  Result<microphone::MicrophoneStream> result = Err(std::string("no restart ran"));
  bool reset_tried_devices = false;
};

inline constexpr std::chrono::seconds kRestartWatchdog{10};

// The name logs give a device; "system default" when none is chosen.
std::string device_name(const std::optional<microphone::InputDeviceEntry>& device);

// What one restart's blocking body needs: the stream to close and what picks and opens the next.
struct RestartJob {
  std::optional<microphone::MicrophoneStream> old_stream;
  std::shared_ptr<RestartProgress> progress;
  microphone::MicRestartTarget target;
  std::shared_ptr<microphone::MicrophoneOpener> opener;
  std::optional<microphone::InputDeviceEntry> current;
  std::vector<std::string> tried;
  std::shared_ptr<services::event_bus::EventBus> event_bus;
  ChunkSenderPtr mic_tx;
  std::shared_ptr<BusyDevices> busy;
};

// On a blocking-pool thread: closes the old stream, picks the device and opens it. Before each
// call that can hang it says which device it is working on, so a watchdog that gives up can name
// it; a device an earlier body is still stuck on is not touched again.
RestartOutcome restart_mic_blocking(RestartJob job);

// Waits for `body` at most kRestartWatchdog and hands the outcome to the session through `tx`,
// which the session only polls or waits on for readiness: a select that takes nothing can lose
// nothing.
boost::asio::awaitable<void> restart_mic_with_watchdog(runtime::JoinHandle<RestartOutcome> body,
                                                       std::shared_ptr<RestartProgress> progress,
                                                       std::shared_ptr<runtime::Clock> clock,
                                                       runtime::Sender<RestartOutcome> tx);

}  // namespace desktop::audio::manager
