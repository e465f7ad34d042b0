/*
 * Supplies real time from the system clocks and virtual time from a counter that moves only on
 * request. A virtual sleep parks a waiter in a map ordered by deadline, and advance() takes
 * waiters out one at a time, stepping the counter to each deadline before completing it. The mutex
 * guards the counter, the map and the io_context pointer, and is released before a waiter
 * completes or handlers run, since those may call back into the clock.
 */
#include "runtime/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/waiter.h"

namespace desktop::runtime {

namespace asio = boost::asio;

namespace {
// Virtual steady time starts well away from zero so "unset" time points stand out.
const Clock::time_point kVirtualEpoch{std::chrono::hours(1000)};
}  // namespace

asio::awaitable<void> Clock::sleep(duration d) {
  co_await sleep_until(now() + d);
}

asio::awaitable<bool> Clock::sleep_until_or_cancelled(time_point deadline) {
  try {
    auto sleeping = sleep_until(deadline);
    co_await std::move(sleeping);
  } catch (const boost::system::system_error& e) {
    // Only a cancel becomes false; other errors still reach the caller.
    if (e.code() != asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

Clock::time_point SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::system_now() const {
  return std::chrono::system_clock::now();
}

asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> SystemClock::sleep_until_or_cancelled(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // as_tuple delivers the error as a value, so a cancelled wait resumes without an exception being
  // thrown.
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto [error] = co_await std::move(waited);
  co_return !error;
}

VirtualClock::VirtualClock(std::chrono::system_clock::time_point system_start)
    : system_start_(system_start) {}

VirtualClock::~VirtualClock() = default;

Clock::time_point VirtualClock::now() const {
  std::lock_guard lock(mu_);
  return kVirtualEpoch + elapsed_;
}

std::chrono::system_clock::time_point VirtualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

asio::awaitable<void> VirtualClock::sleep_until(time_point deadline) {
  auto sleeping = sleep_until_or_cancelled(deadline);
  const bool slept = co_await std::move(sleeping);
  if (!slept) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> VirtualClock::sleep_until_or_cancelled(time_point deadline) {
  auto parked = detail::async_park(
      [this, deadline](std::shared_ptr<detail::Waiter> w) {
        std::unique_lock lock(mu_);
        // The check and the insertion share one lock, so advance() cannot pass the deadline
        // between them and leave the sleeper behind.
        if (deadline <= kVirtualEpoch + elapsed_) {
          lock.unlock();
          w->complete({});
          return;
        }
        sleepers_.emplace(deadline, std::move(w));
      },
      [this](detail::Waiter* w) {
        std::lock_guard lock(mu_);
        // Finding the waiter still parked means the cancel wins; false means advance() has already
        // taken it or it was never parked.
        for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it) {
          if (it->second.get() == w) {
            sleepers_.erase(it);
            return true;
          }
        }
        return false;
      },
      asio::as_tuple(asio::use_awaitable));
  const auto [error] = co_await std::move(parked);
  co_return !error;
}

// With sleeps due at +2s and +5s, advance(3s) stops at +2s to wake the first. If that task, run by
// settle(), sleeps 1s more, its +3s deadline is within the target and it wakes in the same call.
// Time ends at +3s, leaving the other sleep 2s.
void VirtualClock::advance(duration d) {
  settle();
  time_point target;
  {
    std::lock_guard lock(mu_);
    target = kVirtualEpoch + elapsed_ + d;
  }
  for (;;) {
    std::shared_ptr<detail::Waiter> due;
    {
      std::lock_guard lock(mu_);
      // The search restarts at the front each round because settled tasks may have added or
      // cancelled sleeps.
      auto it = sleepers_.begin();
      if (it == sleepers_.end() || it->first > target) break;
      elapsed_ = std::max(elapsed_, it->first - kVirtualEpoch);
      due = std::move(it->second);
      sleepers_.erase(it);
    }
    due->complete({});
    settle();
  }
  std::lock_guard lock(mu_);
  elapsed_ = target - kVirtualEpoch;
}

void VirtualClock::settle_with(asio::io_context& io) {
  std::lock_guard lock(mu_);
  settle_io_ = &io;
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

std::vector<Clock::duration> VirtualClock::time_left() const {
  std::lock_guard lock(mu_);
  std::vector<duration> left;
  left.reserve(sleepers_.size());
  auto now = kVirtualEpoch + elapsed_;
  for (const auto& [deadline, waiter] : sleepers_) left.push_back(deadline - now);
  return left;
}

void VirtualClock::settle() {
  asio::io_context* io;
  {
    std::lock_guard lock(mu_);
    io = settle_io_;
  }
  if (!io) return;
  // A poll() that runs out of work leaves the context stopped, and without restart() the next one
  // would run nothing.
  io->restart();
  io->poll();
}

}  // namespace desktop::runtime
