/*
 * Runs sleeping coroutines on an io_context and checks when, in which order and how they end, on a
 * virtual and on a real clock. Once a virtual clock is settled with a context, advance() also runs
 * that context, so the fixture's tests never run it themselves. Coroutines record their wake times
 * as offsets from the start, and the tests compare the whole list. Cancelled sleeps are driven by
 * hand through a signal and two polls.
 */
#include "runtime/clock.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace desktop::runtime {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

struct Wake {
  std::string who;
  // Offset from the fixture's t0, so expected values can be written as plain durations.
  Clock::duration at;
  bool operator==(const Wake&) const = default;
};

struct VirtualTime : ::testing::Test {
  VirtualTime() { clock.settle_with(io); }

  void start(asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::detached); }

  asio::awaitable<void> sleeper(std::string who, Clock::duration d) {
    co_await clock.sleep(d);
    // Read on waking, so it shows the time the clock had then. It must be the sleeper's own
    // deadline, not the end of the advance.
    wakes.push_back({who, clock.now() - t0});
  }

  asio::awaitable<void> ticker(Clock::duration interval, int ticks) {
    for (int i = 0; i < ticks; ++i) {
      co_await clock.sleep(interval);
      wakes.push_back({"tick", clock.now() - t0});
    }
  }

  asio::awaitable<void> first_of_two_then_past() {
    // The 1 s sleep wins and the hour-long one is cancelled. The deadline awaited next lies in the
    // past and must complete with no further advance, hence the single wake at 1 s.
    co_await (clock.sleep(1h) || clock.sleep(1s));
    co_await clock.sleep_until(t0);  // already past
    wakes.push_back({"past", clock.now() - t0});
  }

  asio::io_context io;
  VirtualClock clock;
  // Initialised from clock, so it has to stay declared after it.
  Clock::time_point t0 = clock.now();
  std::vector<Wake> wakes;
};

TEST_F(VirtualTime, WakesSleepersInDeadlineOrderAtTheirDeadlines) {
  start(sleeper("c", 30s));
  start(sleeper("a", 10s));
  start(sleeper("b1", 20s));
  start(sleeper("b2", 20s));
  // The sleepers start out of order. Those due at 10 s and 20 s wake within these 25 s, the two
  // equal deadlines in starting order, and only the 30 s one is left.
  clock.advance(25s);
  EXPECT_EQ(wakes, (std::vector<Wake>{{"a", 10s}, {"b1", 20s}, {"b2", 20s}}));
  EXPECT_EQ(clock.now() - t0, 25s);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(5s);
  EXPECT_EQ(wakes.back(), (Wake{"c", 30s}));
}

// A task that sleeps again after waking is woken again within the same advance.
TEST_F(VirtualTime, PeriodicTaskTicksOncePerIntervalWithinOneAdvance) {
  start(ticker(10s, 10));
  // Time has to stop at 10, 20 and 30 s and let the task set its next deadline each time; 40 s is
  // out of reach. A single jump to 35 s would record one tick, at 35 s.
  clock.advance(35s);
  EXPECT_EQ(wakes, (std::vector<Wake>{{"tick", 10s}, {"tick", 20s}, {"tick", 30s}}));
}

TEST_F(VirtualTime, AbandonedSleepIsRemovedAndPastDeadlinesCompleteAtOnce) {
  start(first_of_two_then_past());
  clock.advance(1s);
  EXPECT_EQ(wakes, (std::vector<Wake>{{"past", 1s}}));
  EXPECT_EQ(clock.sleepers(), 0u);  // the hour-long sleep was withdrawn
}

TEST(VirtualClock, WallClockMovesWithSteadyTime) {
  auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1750000000));
  VirtualClock clock(start);
  clock.advance(90s);
  EXPECT_EQ(clock.system_now(), start + 90s);
}

TEST(SystemClock, SleepsOnARealTimer) {
  asio::io_context io;
  SystemClock clock;
  auto before = clock.now();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep(2ms);
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  // A real timer may fire late but not early, so only the lower bound is checked.
  EXPECT_GE(clock.now() - before, 2ms);
}

// How a sleep started on `io` and cancelled before its deadline ended: by an exception or not,
// and what it answered.
struct CancelledSleep {
  bool threw = false;
  // Starts as the opposite of what a cancelled quiet sleep answers, so an answer that was never
  // delivered does not pass for false.
  bool answer = true;
};

template <class Sleep>
CancelledSleep cancel_sleep(asio::io_context& io, Sleep sleep) {
  CancelledSleep out;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, std::move(sleep),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool r) {
                   // When a coroutine throws, Asio passes a default value as its result, so the
                   // answer is false then too. Only the exception pointer tells the two endings
                   // apart.
                   out.threw = e != nullptr;
                   out.answer = r;
                   ended = true;
                 }));
  io.poll();
  EXPECT_FALSE(ended);
  cancel.emit(asio::cancellation_type::terminal);
  // A context that ran out of work counts as stopped, and poll() would then return without running
  // the cancelled coroutine. restart() clears that state.
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
  return out;
}

// The quiet sleep answers a cancel with false and no exception; the plain one still throws. Both
// clocks, since the select that uses it runs on either.
TEST(Clock, AQuietSleepEndsWithoutAnExceptionWhenCancelled) {
  SystemClock system;
  VirtualClock virtual_clock;
  for (Clock* clock : std::initializer_list<Clock*>{&system, &virtual_clock}) {
    asio::io_context io;
    // An hour ahead, so that even on the real clock the cancel comes well before the deadline.
    const auto far = clock->now() + 1h;
    auto quiet = cancel_sleep(io, clock->sleep_until_or_cancelled(far));
    EXPECT_FALSE(quiet.threw);
    EXPECT_FALSE(quiet.answer);
    // Wraps the plain sleep, which returns nothing, to fit the handler's bool signature. True is
    // reached only if the sleep does not throw.
    auto plain = cancel_sleep(io, [](Clock* c, Clock::time_point t) -> asio::awaitable<bool> {
      co_await c->sleep_until(t);
      co_return true;
    }(clock, far));
    EXPECT_TRUE(plain.threw);
  }
  // Not cancelled, it answers true at its deadline.
  asio::io_context io;
  VirtualClock clock;
  clock.settle_with(io);
  std::optional<bool> answer;
  asio::co_spawn(io, clock.sleep_until_or_cancelled(clock.now() + 5s),
                 [&](std::exception_ptr, bool r) { answer = r; });
  io.poll();
  clock.advance(4s);
  EXPECT_FALSE(answer);
  clock.advance(1s);
  EXPECT_EQ(answer, true);
}

}  // namespace
}  // namespace desktop::runtime
