#include "audio/manager/capture_timeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/audio_chunk.h"

namespace desktop::audio::manager {
namespace {

constexpr auto kSpan = std::chrono::seconds(5);
// Less than this is the capture path's jitter or a restart's own latency, never filled: silence
// put into a line that is being said would cost its recognition more than the time it restores.
constexpr double kLeastGapSecs = 0.25;
// How long after a fill late audio of the gap is looked for: a server back from a freeze renders
// what it missed beside what it plays, for about as long as the freeze.
constexpr auto kFillAftermath = std::chrono::seconds(15);

}  // namespace

double CaptureTimeline::lag(Clock::time_point now) const {
  return std::chrono::duration<double>(now - start_).count() - double(frames_) / kTargetSampleRate;
}

void CaptureTimeline::steady(Clock::time_point now) {
  const double l = lag(now);
  if (!least_ || now - span_began_ >= kSpan) {
    previous_least_ = least_;
    least_ = l;
    span_began_ = now;
  } else {
    least_ = std::min(*least_, l);
  }
}

double CaptureTimeline::baseline() const {
  return previous_least_ ? std::min(*least_, *previous_least_) : *least_;
}

std::size_t CaptureTimeline::owed(Clock::time_point now, std::size_t queued) const {
  if (!least_) return 0;
  const double behind = lag(now) - baseline() - double(queued) / kTargetSampleRate;
  if (behind <= kLeastGapSecs) return 0;
  return std::size_t(behind * kTargetSampleRate + 0.5);
}

void CaptureTimeline::filled(Clock::time_point now, std::size_t frames) {
  if (!least_) return;
  fill_baseline_ = baseline();
  fill_until_ = now + kFillAftermath;
  fill_left_ = frames;
}

bool CaptureTimeline::surplus(Clock::time_point now, std::size_t frames) {
  if (!after_fill(now) || frames > fill_left_) return false;
  const double lag_after = lag(now) - double(frames) / kTargetSampleRate;
  if (*fill_baseline_ - lag_after <= kLeastGapSecs) return false;
  fill_left_ -= frames;
  return true;
}

std::size_t CaptureTimeline::mic_came(Clock::time_point now) {
  last_mic_at_ = now;
  return (std::exchange(carried_since_mic_, 0) + kResamplerChunkSize / 2) / kResamplerChunkSize;
}

std::size_t CaptureTimeline::periods_lost(Clock::time_point now, std::size_t brought) const {
  const auto periods = std::size_t((now - last_mic_at_ + kChunkPeriod / 2) / kChunkPeriod);
  return periods > brought ? periods - brought : 0;
}

CaptureTimeline::Fill CaptureTimeline::fill(Clock::time_point now, std::size_t queued,
                                            std::size_t most_silence) {
  const std::size_t owed_now = owed(now, queued);
  if (owed_now == 0) return {};
  const Fill f{std::min(owed_now, most_silence), owed_now - std::min(owed_now, most_silence)};
  carried(owed_now);
  carried_since_mic_ += owed_now;
  filled(now, owed_now);
  return f;
}

CaptureTimeline::Admit CaptureTimeline::admit(Clock::time_point now, std::size_t frames,
                                              bool with_mic) {
  if (!with_mic) carried_since_mic_ += frames;
  if (surplus(now, frames)) {
    left_out_ += frames;
    return {false};
  }
  Admit a;
  if (left_out_ > 0 && !after_fill(now)) a.left_out = std::exchange(left_out_, 0);
  carried(frames);
  return a;
}

}  // namespace desktop::audio::manager
