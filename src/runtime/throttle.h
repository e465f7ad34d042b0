// The throttles for warnings that can repeat: occurrence counts logged at powers of two, a
// window that lets one line through per interval and counts the rest, and a once-only latch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace desktop::runtime {

bool is_power_of_two(std::uint64_t n);

// A process-wide count of one kind of failure. Safe from any thread, audio callbacks included
// (lock-free, no allocation).
class OccurrenceCounter {
 public:
  // Adds one (saturating) and answers the new count when it is a power of two (1, 2, 4, 8, …),
  // the occurrences worth a line.
  std::optional<std::uint64_t> record();
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  void reset() { count_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Lets the first check through, then at most one per interval; the one let through carries how
// many were held back since the last. A check exactly one interval after the last passes. Not
// locked: the owner serialises its checks.
class RateLimiter {
 public:
  using NowSource = std::function<std::chrono::steady_clock::time_point()>;
  struct Verdict {
    bool allowed;
    std::uint64_t suppressed;  // 0 when not allowed
  };

  explicit RateLimiter(std::chrono::duration<double> interval = std::chrono::seconds(30),
                       NowSource now = &std::chrono::steady_clock::now);

  Verdict check();

 private:
  std::chrono::duration<double> interval_;
  NowSource now_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

// True for the first caller only: a failure logged once per stream, task or process.
class OnceLatch {
 public:
  bool first() { return !fired_.exchange(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> fired_{false};
};

}  // namespace desktop::runtime
