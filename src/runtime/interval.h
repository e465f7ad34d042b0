// Periodic ticks on a Clock. The first tick completes at once; later ones fall on the grid of
// the start time plus whole periods. When the awaiting task falls behind (it was busy, or the
// machine slept), the missed ticks are either all delivered back to back until it has caught up,
// or only the first of them is, at once, and the rest are skipped up to the next point of the
// grid that is still ahead.
#pragma once

#include <optional>
#include <boost/asio/awaitable.hpp>

#include "runtime/clock.h"

namespace desktop::runtime {

enum class MissedTicks {
  burst,  // every missed tick, back to back
  skip,   // the first late one, then on to the grid ahead
};

class Interval {
 public:
  Interval(Clock& clock, Clock::duration period, MissedTicks missed = MissedTicks::burst)
      : clock_(&clock), period_(period), missed_(missed), next_(clock.now()) {}

  // Waits for the next tick and answers its scheduled time. Cancellation-safe: an abandoned
  // wait consumes no tick. A reset() during the wait moves the tick it waits for.
  boost::asio::awaitable<Clock::time_point> tick() {
    while (clock_->now() < next_) co_await clock_->sleep_until(next_);
    auto due = next_;
    next_ = following(due, clock_->now());
    co_return due;
  }

  // Takes the next tick if it is due; never waits.
  std::optional<Clock::time_point> try_tick() {
    auto now = clock_->now();
    if (now < next_) return std::nullopt;
    auto due = next_;
    next_ = following(due, now);
    return due;
  }
  // When the next tick is due.
  Clock::time_point next_due() const { return next_; }

  // Restarts the grid: the next tick falls one period from now.
  void reset() { next_ = clock_->now() + period_; }

  Clock::duration period() const { return period_; }

 private:
  Clock::time_point following(Clock::time_point due, Clock::time_point now) const {
    auto next = due + period_;
    // A point of the grid that is exactly now is not missed.
    if (missed_ == MissedTicks::skip && next < now && period_.count() > 0)
      next += period_ * ((now - next + period_ - Clock::duration(1)) / period_);
    return next;
  }

  Clock* clock_;
  Clock::duration period_;
  MissedTicks missed_;
  Clock::time_point next_;
};

}  // namespace desktop::runtime
