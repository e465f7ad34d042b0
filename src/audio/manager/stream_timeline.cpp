#include "audio/manager/stream_timeline.h"

#include <algorithm>
#include <chrono>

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

double StreamTimeline::lag(Clock::time_point now) const {
  return std::chrono::duration<double>(now - start_).count() - double(frames_) / kTargetSampleRate;
}

void StreamTimeline::steady(Clock::time_point now) {
  const double l = lag(now);
  if (!least_ || now - span_began_ >= kSpan) {
    previous_least_ = least_;
    least_ = l;
    span_began_ = now;
  } else {
    least_ = std::min(*least_, l);
  }
}

double StreamTimeline::baseline() const {
  return previous_least_ ? std::min(*least_, *previous_least_) : *least_;
}

std::size_t StreamTimeline::owed(Clock::time_point now, std::size_t queued) const {
  if (!least_) return 0;
  const double behind = lag(now) - baseline() - double(queued) / kTargetSampleRate;
  if (behind <= kLeastGapSecs) return 0;
  return std::size_t(behind * kTargetSampleRate + 0.5);
}

void StreamTimeline::filled(Clock::time_point now, std::size_t frames) {
  if (!least_) return;
  fill_baseline_ = baseline();
  fill_until_ = now + kFillAftermath;
  fill_left_ = frames;
}

bool StreamTimeline::surplus(Clock::time_point now, std::size_t frames) {
  if (!after_fill(now) || frames > fill_left_) return false;
  const double lag_after = lag(now) - double(frames) / kTargetSampleRate;
  if (*fill_baseline_ - lag_after <= kLeastGapSecs) return false;
  fill_left_ -= frames;
  return true;
}

}  // namespace desktop::audio::manager
