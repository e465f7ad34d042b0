#include "runtime/clock.h"

#include <string>
#include <vector>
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
  Clock::duration at;
  bool operator==(const Wake&) const = default;
};

struct VirtualTime : ::testing::Test {
  VirtualTime() { clock.settle_with(io); }

  void start(asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::detached); }

  asio::awaitable<void> sleeper(std::string who, Clock::duration d) {
    co_await clock.sleep(d);
    wakes.push_back({who, clock.now() - t0});
  }

  asio::awaitable<void> ticker(Clock::duration interval, int ticks) {
    for (int i = 0; i < ticks; ++i) {
      co_await clock.sleep(interval);
      wakes.push_back({"tick", clock.now() - t0});
    }
  }

  asio::awaitable<void> first_of_two_then_past() {
    co_await (clock.sleep(1h) || clock.sleep(1s));
    co_await clock.sleep_until(t0);  // already past
    wakes.push_back({"past", clock.now() - t0});
  }

  asio::io_context io;
  VirtualClock clock;
  Clock::time_point t0 = clock.now();
  std::vector<Wake> wakes;
};

TEST_F(VirtualTime, WakesSleepersInDeadlineOrderAtTheirDeadlines) {
  start(sleeper("c", 30s));
  start(sleeper("a", 10s));
  start(sleeper("b1", 20s));
  start(sleeper("b2", 20s));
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
  EXPECT_GE(clock.now() - before, 2ms);
}

}  // namespace
}  // namespace desktop::runtime
