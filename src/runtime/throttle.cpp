/*
 * A compare-and-swap loop counts occurrences and answers at powers of two; the interval check
 * keeps the last allowed time and a tally of refusals, which the next allowed call hands over and
 * clears.
 */
#include "runtime/throttle.h"

#include <limits>

namespace desktop::runtime {

bool is_power_of_two(std::uint64_t n) {
  return n != 0 && (n & (n - 1)) == 0;
}

std::optional<std::uint64_t> OccurrenceCounter::record() {
  std::uint64_t current = count_.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  // A failed exchange reloads current, so the upper limit is tested again before each new try.
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    next = current + 1;
  } while (!count_.compare_exchange_weak(current, next, std::memory_order_relaxed));
  if (is_power_of_two(next)) return next;
  return std::nullopt;
}

RateLimiter::RateLimiter(std::chrono::duration<double> interval, NowSource now)
    : interval_(interval), now_(std::move(now)) {}

RateLimiter::Verdict RateLimiter::check() {
  auto now = now_();
  if (last_ && interval_ > std::chrono::duration<double>(now - *last_)) {
    // last_ stays put here, so refusals do not lengthen the wait.
    ++suppressed_;
    return {false, 0};
  }
  last_ = now;
  Verdict v{true, suppressed_};
  suppressed_ = 0;
  return v;
}

}  // namespace desktop::runtime
