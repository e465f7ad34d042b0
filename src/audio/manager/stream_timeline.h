// The stream the processor hands the transcriber, held to the capture's timeline. The speech
// service times its results by the audio it was given, so a stretch that no lane delivered (an
// audio server frozen or restarted, a microphone stalled with no system audio beside it) would
// put every later line early by its length. The timeline counts what the stream carried against
// the clock: the least lag of steady flow is the capture path's own delay, and what a microphone
// back from a gap finds beyond it is owed to the stream as silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/clock.h"

namespace desktop::audio::manager {

class StreamTimeline {
 public:
  using Clock = runtime::Clock;
  explicit StreamTimeline(Clock::time_point start) : start_(start) {}

  // The stream carried `frames` more (16 kHz frames, one per stereo pair).
  void carried(std::size_t frames) { frames_ += frames; }
  // A microphone chunk came in steady flow at `now`, before the stream carried it.
  void steady(Clock::time_point now);
  // Frames of silence that bring the stream back to real time at `now`, with `queued` frames of
  // the lane that came back still waiting (they are owed audio, not a gap). None within a quarter
  // of a second of it, nor before any steady flow was seen.
  std::size_t owed(Clock::time_point now, std::size_t queued) const;
  // The `frames` of silence owed() answered went out at `now`. For a while after, audio that
  // would put the stream ahead of the capture's time is the gap's own, come after all (a frozen
  // server renders what it missed into a stream opened meanwhile, at its own pace): surplus()
  // tells it.
  void filled(Clock::time_point now, std::size_t frames);
  // Whether `frames` more at `now` would put the stream ahead of the time by more than the same
  // quarter of a second, after a fill and up to its length: audio the silence already stood for,
  // which the caller leaves out.
  bool surplus(Clock::time_point now, std::size_t frames);
  // Whether a fill still stands for audio that may come late.
  bool after_fill(Clock::time_point now) const {
    return fill_baseline_ && fill_left_ > 0 && now <= fill_until_;
  }

 private:
  double lag(Clock::time_point now) const;
  double baseline() const;

  Clock::time_point start_;
  std::uint64_t frames_ = 0;
  // The least lag of steady flow in the current span and the one before: the delay of the
  // capture path, following a slow drift of the device's clock.
  std::optional<double> least_, previous_least_;
  Clock::time_point span_began_{};
  // The baseline the last fill was measured from, and until when audio is weighed against it.
  std::optional<double> fill_baseline_;
  Clock::time_point fill_until_{};
  std::size_t fill_left_ = 0;  // frames of the fill not yet met by late audio
};

}  // namespace desktop::audio::manager
