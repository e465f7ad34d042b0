// Per-session counts of what the processor handled, written as one summary line at its end, and
// the watchdog that warns once when the microphone stays silent while system audio arrives.
// Both belong to the processor's task: no locks, no allocation per chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace desktop::audio::manager {

// Below this RMS a chunk is silent; at or above it system audio counts as arriving.
inline constexpr float kSilenceRms = 5e-4f;

using NowSource = std::function<std::chrono::steady_clock::time_point()>;

class MicSilenceWatchdog {
 public:
  static constexpr std::chrono::seconds kDelay{30};

  explicit MicSilenceWatchdog(NowSource now = &std::chrono::steady_clock::now);

  // Once per microphone chunk, counted or not: its raw RMS and whether the paired system chunk
  // reaches the silence threshold.
  void observe(float mic_level, bool sys_arriving);

 private:
  NowSource now_;
  std::optional<std::chrono::steady_clock::time_point> silent_since_;
  bool warned_ = false;
};

struct CaptureCounts {
  std::uint64_t mic_frames = 0;
  std::uint64_t sys_only_frames = 0;
  std::uint64_t mic_silent_frames = 0;
  double mic_rms_sum = 0;
  std::uint64_t sys_present_frames = 0;
  std::uint64_t sys_active_frames = 0;
  double sys_rms_sum = 0;
  double postaec_rms_sum = 0;
  std::uint64_t clipped_frames = 0;
  std::uint64_t nonfinite_frames = 0;
  float mic_peak = 0;
  float postaec_peak = 0;
};

class CaptureStats {
 public:
  explicit CaptureStats(std::uint32_t session, NowSource now = &std::chrono::steady_clock::now);

  // has_sys: a non-empty system chunk was paired with this microphone chunk.
  void record_mic_chunk(float raw_rms, float raw_peak, float post_rms, float post_peak,
                        float sys_rms, bool has_sys);
  // A non-empty system chunk handled on its own while the microphone lane is stalled.
  void record_sys_only_chunk(float sys_rms);
  // The summary line at info; nothing when info is off.
  void log_summary(std::string_view engine, std::string_view reason) const;

  MicSilenceWatchdog& watchdog() { return watchdog_; }
  const CaptureCounts& counts() const { return counts_; }

 private:
  NowSource now_;
  std::chrono::steady_clock::time_point started_;
  std::uint32_t session_;
  CaptureCounts counts_;
  MicSilenceWatchdog watchdog_;
};

}  // namespace desktop::audio::manager
