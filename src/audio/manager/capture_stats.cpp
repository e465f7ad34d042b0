/*
 * Folds per-chunk levels into running sums, counts and peaks, and turns them into means and
 * percentages only when the summary is written. The watchdog keeps its own state beside them,
 * timing an unbroken run of silent microphone chunks that have system audio next to them. Both
 * read time through an injected source, so their clock can be replaced.
 */
#include "audio/manager/capture_stats.h"

#include <algorithm>
#include <cmath>

#include "runtime/log.h"

namespace desktop::audio::manager {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::capture_stats";

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A zero denominator gives 0, so a session without microphone or active system chunks prints zeros
// instead of NaN.
double ratio(double numerator, std::uint64_t denominator) {
  return denominator == 0 ? 0.0 : numerator / double(denominator);
}

}  // namespace

MicSilenceWatchdog::MicSilenceWatchdog(NowSource now) : now_(std::move(now)) {}

void MicSilenceWatchdog::observe(float mic_level, bool sys_arriving) {
  // A level that is not a number counts as signal.
  if (mic_level < kSilenceRms) {
    // Silence on both sides is not a fault, so it restarts the timing. With silence from second
    // 10, the warning falls on the first chunk at or after second 40, unless a chunk without
    // system audio comes between.
    if (!sys_arriving) {
      silent_since_.reset();
      warned_ = false;
      return;
    }
    const auto now = now_();
    if (!silent_since_) silent_since_ = now;
    const double silent = seconds(now - *silent_since_);
    if (!warned_ && silent >= double(kDelay.count())) {
      warned_ = true;
      log::warn(kTarget,
                "🔇 MIC SILENT for {:.0f}s while system audio is arriving (muted, permission "
                "lost, or a dead capture stream)",
                silent);
    }
    return;
  }
  // The return is announced only if the silence was; shorter silences end without a log line.
  if (warned_) {
    const double silent = silent_since_ ? seconds(now_() - *silent_since_) : 0.0;
    log::info(kTarget, "🔊 Mic signal returned after {:.0f}s of silence", silent);
  }
  silent_since_.reset();
  warned_ = false;
}

// started_ calls now_ and watchdog_ copies it, so now_ must stay declared before both.
CaptureStats::CaptureStats(std::uint32_t session, NowSource now)
    : now_(std::move(now)), started_(now_()), session_(session), watchdog_(now_) {}

void CaptureStats::record_mic_chunk(float raw_rms, float raw_peak, float post_rms, float post_peak,
                                    float sys_rms, bool has_sys) {
  auto& c = counts_;
  // One NaN or infinity would spoil the sums for the rest of the session. Such a chunk is counted
  // apart and left out of mic_frames, so the means keep a matching denominator.
  if (!std::isfinite(raw_rms) || !std::isfinite(post_rms) || !std::isfinite(sys_rms)) {
    ++c.nonfinite_frames;
    return;
  }
  ++c.mic_frames;
  c.mic_rms_sum += raw_rms;
  c.mic_peak = std::max(c.mic_peak, raw_peak);
  if (raw_rms < kSilenceRms) ++c.mic_silent_frames;
  c.postaec_rms_sum += post_rms;
  c.postaec_peak = std::max(c.postaec_peak, post_peak);
  if (has_sys) {
    ++c.sys_present_frames;
    // Only echo cancellation can push a chunk over full scale beyond its input.
    if (post_peak > 1.0f && post_peak > raw_peak) ++c.clipped_frames;
  }
  // The sum and its divisor take only active chunks: RMS values 0.1, 0.1 and 0 give a mean of 0.1,
  // not 0.067.
  if (sys_rms >= kSilenceRms) {
    ++c.sys_active_frames;
    c.sys_rms_sum += sys_rms;
  }
}

void CaptureStats::record_sys_only_chunk(float sys_rms) {
  auto& c = counts_;
  if (!std::isfinite(sys_rms)) {
    ++c.nonfinite_frames;
    return;
  }
  ++c.sys_only_frames;
  // Counted as present too, because the summary divides sys_present_frames by microphone and
  // system-only chunks together.
  ++c.sys_present_frames;
  if (sys_rms >= kSilenceRms) {
    ++c.sys_active_frames;
    c.sys_rms_sum += sys_rms;
  }
}

void CaptureStats::log_summary(std::string_view engine, std::string_view reason) const {
  const double duration = seconds(now_() - started_);
  if (!log::enabled(log::Level::Info, kTarget)) return;
  const auto& c = counts_;
  log::info(kTarget,
            "📋 Capture summary: session={} reason={} duration={:.0f}s engine={} mic_frames={} "
            "sys_only_frames={} mic_silent={:.1f}% mic_rms_mean={:.6f} mic_peak={:.3f} "
            "sys_present={:.1f}% sys_rms_mean={:.6f} postaec_rms_mean={:.6f} "
            "postaec_peak={:.3f} clipped_frames={} nonfinite={}",
            session_, reason, duration, engine, c.mic_frames, c.sys_only_frames,
            ratio(double(c.mic_silent_frames) * 100.0, c.mic_frames),
            ratio(c.mic_rms_sum, c.mic_frames), c.mic_peak,
            ratio(double(c.sys_present_frames) * 100.0, c.mic_frames + c.sys_only_frames),
            ratio(c.sys_rms_sum, c.sys_active_frames), ratio(c.postaec_rms_sum, c.mic_frames),
            c.postaec_peak, c.clipped_frames, c.nonfinite_frames);
}

}  // namespace desktop::audio::manager
