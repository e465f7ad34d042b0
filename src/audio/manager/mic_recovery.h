// Microphone recovery: the attempt schedule after a stall (three fast attempts with doubling
// delays, then one every 30 s), and the capture session's recovery that keeps to it: noticing
// that the microphone stalled or never opened, restarting its stream under a watchdog, and
// telling the bus about each attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_chunk.h"
#include "audio/manager/microphone/opener.h"
#include "records/app_event.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace desktop::runtime {
class Runtime;
}
namespace desktop::services::event_bus {
class EventBus;
}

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

// What one restart reports: the device it worked on and the stream it opened there.
struct RestartOutcome {
  std::optional<microphone::InputDeviceEntry> device;  // none: the system default, or unknown
  Result<microphone::MicrophoneStream> result = Err(std::string("no restart ran"));
  bool reset_tried_devices = false;
};

// The bus's record of an input device.
records::DeviceInfo to_device_info(const microphone::InputDeviceEntry& entry);

// The capture session's microphone as its recovery sees it. The session outlives its recovery,
// and both touch all of this on the session's loop only.
struct SessionMicrophone {
  // Fixed for the session.
  runtime::Runtime& runtime;  // runs each restart's blocking body and its watchdog
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<services::event_bus::EventBus> event_bus;
  std::shared_ptr<microphone::MicrophoneOpener> opener;
  // The session's own slots: filled by its start, after the recovery is built; a restart swaps
  // the stream and the device it is on (none: the system default).
  const ChunkSenderPtr& mic_tx;
  std::optional<microphone::MicrophoneStream>& stream;
  std::optional<microphone::InputDeviceEntry>& device;
  // The mute monitor follows the device: unbound while a restart may land on another one, bound
  // to `device` once a stream opened there.
  std::function<void()> unbind_mute;
  std::function<void()> bind_mute;
};

class BusyDevices;
struct RestartProgress;

// Brings the session's microphone back: when it stalls, when none opened at the start, and when
// the bus asks for a restart. Each restart closes and opens devices on a blocking thread under a
// watchdog, one at a time; the session's loop calls run_due() before each event and waits on
// wake() beside the bus, so nothing here blocks that loop.
class MicRecovery {
 public:
  struct Wake {};

  explicit MicRecovery(SessionMicrophone mic);
  ~MicRecovery();
  MicRecovery(const MicRecovery&) = delete;
  MicRecovery& operator=(const MicRecovery&) = delete;

  // No microphone opened at the session's start: the attempts begin at once.
  void start_without_microphone(const std::string& error);
  // Acts on the bus's microphone events (restart asked, stalled, frames flowing); false for any
  // other event.
  bool handle(const records::AppEvent& event);
  // Finishes a restart that reported back, or makes the attempt that fell due; false when
  // nothing was due.
  bool run_due();
  // Whether wake() has anything to wait for: a scheduled attempt or a restart in flight.
  bool waiting() const;
  // Done once run_due() may have work. It takes nothing, so the loop may drop it for an event.
  boost::asio::awaitable<Wake> wake();
  // At the session's end: a restart in flight opens nothing more, and nobody waits for it.
  void abandon();

 private:
  enum class Source : std::uint8_t { Timer, Restart };
  struct RestartInFlight {
    runtime::Receiver<RestartOutcome> outcome;
    std::shared_ptr<RestartProgress> progress;
  };

  boost::asio::awaitable<Wake> wait_for(Source source);
  Status request_restart(microphone::MicRestartTarget target);
  bool finish_restart(RestartOutcome outcome);
  bool finish_due_restart();
  void on_restart_finished(RestartOutcome outcome);
  void on_restart_asked();
  void on_timer();
  void on_stall(std::uint64_t stall_secs);
  void on_frames(std::string_view why);
  void record_failed_request(std::uint32_t attempt, const Status& requested);
  runtime::Clock::time_point now() const { return mic_.clock->now(); }

  SessionMicrophone mic_;
  MicRecoveryPolicy policy_;
  MicRecoveryState state_;
  std::optional<RestartInFlight> restart_in_flight_;
  std::optional<microphone::MicRestartTarget> queued_restart_;
  std::optional<std::string> last_error_;
  std::vector<std::string> tried_device_ids_;
  std::shared_ptr<BusyDevices> busy_devices_;
};

}  // namespace desktop::audio::manager
