// The stream the processor hands the transcriber, held to the capture's timeline. The speech
// service times its results by the audio it was given, so a stretch that no lane delivered (an
// audio server frozen or restarted, a microphone stalled with no system audio beside it) would
// put every later line early by its length. The timeline counts what the stream carried against
// the clock: the least lag of steady flow is the capture path's own delay, and what a microphone
// back from a gap finds beyond it is owed to the stream as silence. It also keeps what the stream
// carried without the microphone since its last chunk, and the gap's late audio left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/clock.h"

namespace desktop::audio::manager {

// One chunk period: 1024 frames at 16 kHz.
inline constexpr auto kChunkPeriod = std::chrono::milliseconds(64);

class CaptureTimeline {
 public:
  using Clock = runtime::Clock;
  explicit CaptureTimeline(Clock::time_point start) : start_(start), last_mic_at_(start) {}

  // The stream carried `frames` more (16 kHz frames, one per stereo pair).
  void carried(std::size_t frames) { frames_ += frames; }

  // A microphone chunk came at `now`: answers the whole periods the stream carried without the
  // microphone since its last one (system audio beside silence, or silence on both channels).
  std::size_t mic_came(Clock::time_point now);
  Clock::time_point last_mic_at() const { return last_mic_at_; }
  // The periods a microphone back from a restart did not deliver: the time since its last chunk,
  // in whole periods, less the `brought` chunks it brings now. A restart that loses one period
  // comes back about two periods after the last chunk, give or take the lanes' jitter, which the
  // time alone cannot tell from one late chunk.
  std::size_t periods_lost(Clock::time_point now, std::size_t brought) const;

  // A gap's fill: silence sent, and the rest told as skipped time.
  struct Fill {
    std::size_t silence = 0, skipped = 0;
    std::size_t frames() const { return silence + skipped; }
  };
  // Fills what owed() answers at `now`, at most `most_silence` of it as silence; the stream
  // carried it all, without the microphone, and filled() is told.
  Fill fill(Clock::time_point now, std::size_t queued, std::size_t most_silence);

  // What to do with `frames` more of a lane at `now`.
  struct Admit {
    bool carry = true;  // false: the silence of the last gap already stood for them
    // Frames of the gap's late audio left out since its fill, once no more of it can come.
    std::size_t left_out = 0;
  };
  // Carries them unless they are a surplus(); `with_mic` is false for system audio beside
  // silence, which counts as carried without the microphone, left out or not.
  Admit admit(Clock::time_point now, std::size_t frames, bool with_mic);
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
  Clock::time_point last_mic_at_;
  std::size_t carried_since_mic_ = 0;
  std::size_t left_out_ = 0;  // frames of a gap's late audio, since its fill
};

}  // namespace desktop::audio::manager
