// The processor's lanes across the microphone's gaps: its stalls, its restarts, an audio server
// frozen or restarted. It keeps the microphone lane's state, takes the system lane's chunks as they
// come while the microphone is not flowing, and holds the stream to the capture's time: what the
// system audio carried while the microphone was away goes out beside silence, a gap no lane
// delivered goes out as silence (the rest as skipped time), and the gap's late audio is left out.
// What goes out is the processor's to send: the keeper asks it through its Outlet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/audio_chunk.h"
#include "audio/chunk_queue.h"
#include "audio/manager/capture_timeline.h"
#include "audio/manager/reference_pairing.h"
#include "runtime/clock.h"
#include "runtime/throttle.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::audio::manager {

// During a microphone restart, no microphone chunk for this long: the microphone is away, and its
// gap is filled with what the system audio carried.
inline constexpr auto kMicAwayAfter = std::chrono::milliseconds(128);
// The most silence a gap no lane delivered is filled with (16 kHz frames); the rest of it is
// told to the transcription client as skipped time.
inline constexpr std::size_t kGapSilenceFrames = 3 * kTargetSampleRate;

// The microphone lane. A restart may begin during a stall, and a microphone back from it still
// ends the stall (its recovery told): the three stalled states are the other three, stalled.
enum class MicLane : std::uint8_t {
  Flowing,
  Restarting,  // a restart is under way: a microphone that goes quiet meanwhile is away
  Away,        // quiet in a restart: the system audio keeps the stream's time
  Stalled,     // no chunk for kStallAfter
  StalledRestarting,
  StalledAway,
};

class GapKeeper {
 public:
  using Clock = runtime::Clock;

  // What the keeper asks of the processor that drives it.
  class Outlet {
   public:
    virtual ~Outlet() = default;
    // A system chunk goes out beside silence, through the signal work; its time is kept by
    // carry(), with_mic false.
    virtual void system_alone(const PooledChunk& s) = 0;
    // Whether the echo canceller runs, and a fresh one for a microphone back from a stall or a
    // restart: a fresh stream, and after a restart a device with an echo path of its own.
    virtual bool echo_active() = 0;
    virtual void renew_echo() = 0;
    // Whether the stream goes to the transcriber now.
    virtual bool sending() = 0;
    // `frames` of silence on both channels to the transcriber; false when refused.
    virtual bool send_silence(std::size_t frames) = 0;
    // `samples` (both channels) told to the transcriber as skipped time.
    virtual void skip(std::uint64_t samples) = 0;
    // Whether the capture was stopped: a queue's close is then the session's ordinary end.
    virtual bool capture_stopped() = 0;
  };

  // `round` is the processor's loop iteration, for the lines that name it. The lane's own events
  // (its first frames, a stall and the recovery from it) go to `bus`.
  GapKeeper(Clock& clock, ChunkReceiver& mic, ChunkReceiver& sys, ReferencePairing& pairing,
            Outlet& out, services::event_bus::EventBus& bus, const std::uint64_t& round,
            Clock::time_point start);

  MicLane lane() const { return lane_; }
  bool flowing() const { return lane_ == MicLane::Flowing; }
  bool system_closed() const { return system_closed_; }

  // A microphone chunk came at `now`, before it is paired: back from a stall or a restart, its
  // stream is a fresh one, and what came before it may be a gap no lane delivered. Takes what
  // waits in the system queue.
  void mic(Clock::time_point now);
  // A system chunk, or the queue found closed (none), while no microphone chunk is held. Answers
  // a microphone chunk found queued meanwhile: it is only late, and the caller handles it next.
  std::optional<PooledChunk> sys(std::optional<PooledChunk> s);
  // The same while a microphone chunk is held: the chunk waits with the others, and the caller
  // releases the held one.
  void reference(std::optional<PooledChunk> s);
  // The worker restarts the microphone now; answers as sys() does.
  std::optional<PooledChunk> restart();
  // The tick at `now`: more than kStallAfter without a microphone chunk is a stall, told once.
  void tick(Clock::time_point now);
  // Whether `frames` more of a lane go into the stream (with_mic false for system audio beside
  // silence): a chunk the silence of the last gap already stood for is not carried, as it would
  // put every later line late by the gap.
  bool carry(std::size_t frames, bool with_mic);
  // The processor's end: the system chunks dropped to keep the reference in step, when any were.
  void log_summary() const;

 private:
  void note_system_closed(std::string_view line);
  void drain_system();
  void wait_for_microphone(PooledChunk s);
  std::optional<PooledChunk> fill_while_away();
  void catch_up(Clock::time_point now, std::size_t queued_frames);
  void catch_up_system(Clock::time_point now);
  void flush_waiting_taken_by(Clock::time_point until);

  Clock& clock_;
  ChunkReceiver& mic_;
  ChunkReceiver& sys_;
  ReferencePairing& pairing_;
  Outlet& out_;
  services::event_bus::EventBus& bus_;
  const std::uint64_t& round_;
  CaptureTimeline timeline_;
  runtime::RateLimiter overflow_limiter_;
  MicLane lane_ = MicLane::Flowing;
  Clock::time_point restart_ends_{};  // while Restarting
  bool mic_started_ = false;
  bool system_closed_ = false;
};

}  // namespace desktop::audio::manager
