/*
 * Turns times counted within one connection's audio into seconds after the capture start, and
 * tracks per channel how far final results have reached. begin resets both parts,
 * connection_opened replaces the knots, audio_jumped appends one, and the place methods read the
 * knots before moving the answered point on. The answered points outlive a connection, which is
 * how replayed audio is recognised on the next one. Public methods take the mutex; capture_seconds
 * and answered_on take no lock and rely on the caller holding it.
 */
#include "services/transcription/stream_timeline.h"

#include <algorithm>
#include <cmath>

namespace desktop::services::transcription {

void StreamTimeline::begin(std::uint64_t generation, std::optional<SystemTime> capture_start,
                           double samples_per_second, std::uint32_t channels) {
  std::lock_guard lock(mu_);
  generation_ = generation;
  capture_start_ = capture_start;
  per_second_ = samples_per_second;
  knots_.clear();
  // At least one slot even for zero channels, because answered_on indexes with size() - 1.
  answered_.assign(std::max<std::uint32_t>(channels, 1), 0.0);
}

std::optional<StreamTimeline::SystemTime> StreamTimeline::capture_start() const {
  std::lock_guard lock(mu_);
  return capture_start_;
}

void StreamTimeline::set_capture_start(std::optional<SystemTime> at) {
  std::lock_guard lock(mu_);
  capture_start_ = at;
}

void StreamTimeline::connection_opened(std::uint64_t generation, std::uint64_t at) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  knots_.assign(1, {0.0, double(at) / per_second_});
}

void StreamTimeline::audio_jumped(std::uint64_t generation, std::uint64_t sent, std::uint64_t at) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  // With 32000 samples a second, sent 160000 and at 224000 give the knot {5, 7}: second 6 of the
  // connection then lies at 8, while second 4 still uses the knot before. The search in
  // capture_seconds needs knots ordered by connection time, so `sent` must not go down.
  knots_.push_back({double(sent) / per_second_, double(at) / per_second_});
}

double StreamTimeline::capture_seconds(double t) const {
  // The last knot at or before `t`; before any connection the offsets are the capture's own.
  auto after = std::upper_bound(knots_.begin(), knots_.end(), t,
                                [](double v, const Knot& k) { return v < k.connection; });
  if (after == knots_.begin()) return knots_.empty() ? t : knots_.front().capture + t;
  const auto& k = *std::prev(after);
  return k.capture + (t - k.connection);
}

double& StreamTimeline::answered_on(std::uint32_t channel) {
  // A channel past the end shares the last slot. The vector must not be empty here, since size() -
  // 1 would wrap; both callers return early in that case.
  return answered_[std::min<std::size_t>(channel, answered_.size() - 1)];
}

StreamTimeline::Placed StreamTimeline::place_final(std::uint32_t channel, double start,
                                                   double duration,
                                                   std::span<const WordSpan> words) {
  std::lock_guard lock(mu_);
  Placed placed{capture_seconds(start), false, 0};
  if (answered_.empty() || !std::isfinite(placed.seconds) || !std::isfinite(duration))
    return placed;
  auto& answered = answered_on(channel);
  // A word ending less than 20 ms past the answered point ended there: the two takes come
  // through different connections' offsets (a sample carried over to pair the channels moves
  // one) and a service's word times jitter by that much; no new word is so short.
  constexpr double kSlack = 0.02;
  // Stops at the first word that reaches past the answered point. With answered at 5.0 and words
  // ending at 4.8, 5.01 and 5.4, the first two are skipped and kept_from is 2.
  while (placed.kept_from < words.size() &&
         capture_seconds(words[placed.kept_from].end) <= answered + kSlack)
    ++placed.kept_from;
  placed.repeat = !words.empty() && placed.kept_from == words.size();
  if (placed.kept_from > 0 && !placed.repeat)
    placed.seconds = capture_seconds(words[placed.kept_from].start);
  // Measured from the result's own start, as placed.seconds may have moved to a later word. The
  // maximum keeps the point from going back when a replay ends earlier.
  answered = std::max(answered, capture_seconds(start) + std::max(duration, 0.0));
  return placed;
}

StreamTimeline::Placed StreamTimeline::place_turn(double start, double duration) {
  std::lock_guard lock(mu_);
  Placed placed{capture_seconds(start), false, 0};
  if (answered_.empty() || !std::isfinite(placed.seconds) || !std::isfinite(duration))
    return placed;
  auto& answered = answered_on(0);
  // Compares the turn's midpoint: with answered at 10, a turn at 8 lasting 3 s (midpoint 9.5) is a
  // repeat, one lasting 5 s (midpoint 10.5) is not.
  placed.repeat = placed.seconds + std::max(duration, 0.0) / 2 < answered;
  answered = std::max(answered, placed.seconds + std::max(duration, 0.0));
  return placed;
}

std::uint64_t StreamTimeline::answered_until() const {
  std::lock_guard lock(mu_);
  if (answered_.empty()) return 0;
  // The channel that is furthest behind decides, so audio it still lacks counts as unanswered: 3.0
  // and 2.5 at 32000 a second give sample 80000.
  const double least = *std::min_element(answered_.begin(), answered_.end());
  return std::uint64_t(std::max(0.0, std::floor(least * per_second_)));
}

}  // namespace desktop::services::transcription
