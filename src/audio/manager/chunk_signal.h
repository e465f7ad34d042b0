// The signal work of the processor's chunks: the echo canceller, the diagnostic tape, the
// measurements and counts, the band meters and the levels they publish, the system audio's
// arrival and the clipping warning. It belongs to the processor's task: no locks, and its
// buffers are sized on the first chunk of a length, so later ones of it never allocate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "records/app_event.h"
#include "audio/level_meter.h"
#include "audio/manager/capture_stats.h"
#include "audio/manager/echo_canceller.h"
#include "runtime/clock.h"
#include "runtime/throttle.h"

namespace desktop::services::event_bus {
class EventBus;
}
namespace desktop::audio {
class AudioTape;
}

namespace desktop::audio::manager {

class HealthWindow;

inline constexpr auto kLevelsInterval = std::chrono::milliseconds(55);
// Microphone chunks in a row with no system audio beside them: it stopped arriving.
inline constexpr std::uint32_t kSystemAbsentChunks = 31;

// Channel 0 the microphone, channel 1 the system audio (cut or padded to the microphone's
// length), or comfort noise when no system sample exceeds 0.001.
std::vector<float> interleave_stereo(std::span<const float> processed,
                                     std::span<const float> system);
// The same into `buffer`, grown only when too short; answers the pair's span of it.
std::span<const float> interleave_stereo_into(std::span<const float> processed,
                                              std::span<const float> system,
                                              std::vector<float>& buffer);

class ChunkSignal {
 public:
  using Clock = runtime::Clock;
  using MakeCanceller = std::function<std::unique_ptr<EchoCanceller>()>;
  ChunkSignal(std::uint32_t session, std::shared_ptr<Clock> clock,
              std::shared_ptr<services::event_bus::EventBus> bus, MakeCanceller make_canceller,
              std::unique_ptr<EchoCanceller> canceller, bool active);

  void set_tape(AudioTape* tape) { tape_ = tape; }
  // The tape writes out what it holds (the processor's end).
  void flush_tape();

  // A microphone chunk with its reference (empty when it has none): cancelled while the canceller
  // is active, taped, measured into the stats and `window`, metered, its levels published when
  // due. Answers the stream's microphone channel, valid until the next call; empty for an empty
  // chunk, which is only counted.
  std::span<const float> mic(std::span<const float> m, std::span<const float> s, bool system_closed,
                             HealthWindow& window);
  // A system chunk with no microphone beside it: taped, measured, metered.
  void system_only(std::span<const float> s, bool system_closed);
  // `frames` of silence, valid until the next call.
  std::span<const float> silence(std::size_t frames);
  // The stereo pair for the transcription client, valid until the next call.
  std::span<const float> stereo(std::span<const float> p, std::span<const float> s) {
    return interleave_stereo_into(p, s, stereo_);
  }

  bool system_arriving() const { return system_arriving_; }
  bool active() const { return active_; }
  // The route changed: a canceller turned active starts afresh.
  void set_active(bool active);
  // A fresh canceller, for an echo path that changed.
  void rebuild();
  std::optional<EchoStats> statistics() const;
  const CaptureStats& stats() const { return stats_; }

 private:
  void publish_levels(const LevelMeter::Levels& mic, bool system_closed);

  std::uint32_t session_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<services::event_bus::EventBus> bus_;
  MakeCanceller make_canceller_;
  std::unique_ptr<EchoCanceller> canceller_;
  bool active_;
  std::uint32_t filter_generation_ = 0;
  AudioTape* tape_ = nullptr;
  CaptureStats stats_;
  runtime::RateLimiter clipping_limiter_;
  bool system_arriving_ = false;
  std::uint32_t system_absent_ = 0;
  LevelMeter mic_meter_, system_meter_;
  LevelMeter::Levels system_bands_{};
  Clock::time_point last_levels_at_;
  std::vector<float> zero_chunk_, zero_reference_, processed_, stereo_;
};

}  // namespace desktop::audio::manager
