// The injectable clock. Everything timed (throttles, watchdogs, poll intervals, cron, time-outs)
// takes its time from a Clock, so tests run in virtual time instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace desktop::runtime {

namespace detail {
class Waiter;
}

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual time_point now() const = 0;
  // Wall-clock time, for timestamps and calendars.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Completes once now() has reached `deadline`; cancellable (a select may abandon it).
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
  // The same, but a cancel ends it with false instead of an exception: for the side of a select
  // that mostly loses (a time-out against a wake-up), where each unwinding would cost more than
  // the wait.
  virtual boost::asio::awaitable<bool> sleep_until_or_cancelled(time_point deadline);

  boost::asio::awaitable<void> sleep(duration d);
};

// The real clocks; sleeps are steady timers on the awaiting coroutine's executor.
class SystemClock final : public Clock {
 public:
  time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  boost::asio::awaitable<bool> sleep_until_or_cancelled(time_point deadline) override;
};

// Time that moves only when a test calls advance(). Sleepers are woken in deadline order (equal
// deadlines in the order they began), each at its own deadline, without real sleeping.
class VirtualClock final : public Clock {
 public:
  // Starts at an arbitrary steady time and at `system_start` on the wall clock.
  explicit VirtualClock(
      std::chrono::system_clock::time_point system_start =
          std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ~VirtualClock() override;

  time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  boost::asio::awaitable<bool> sleep_until_or_cancelled(time_point deadline) override;

  // Moves time forward by `d`, waking every sleeper whose deadline falls within.
  void advance(duration d);
  // Runs `io`'s ready handlers before advancing and after each wake, so woken tasks act (and may
  // sleep again) within the same advance. Without it advance() only queues the wake-ups.
  void settle_with(boost::asio::io_context& io);
  // Number of pending sleeps, so a test can wait until a task is parked.
  std::size_t sleepers() const;
  // Time left of each pending sleep, soonest first: tells a task's own sleep from another's.
  std::vector<duration> time_left() const;

 private:
  void settle();

  mutable std::mutex mu_;
  std::chrono::steady_clock::duration elapsed_{};
  std::chrono::system_clock::time_point system_start_;
  std::multimap<time_point, std::shared_ptr<detail::Waiter>> sleepers_;
  boost::asio::io_context* settle_io_ = nullptr;
};

}  // namespace desktop::runtime
