/*
 * Races a channel receive against a virtual clock and checks which side wins and what the loser
 * leaves behind. `start` spawns a race on the fixture's io_context and polls until it waits; the
 * test then advances the clock or sends a value and reads `ended` and `outcome`.
 */
#include "runtime/within.h"

#include <memory>
#include <optional>
#include <utility>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/channel.h"

namespace desktop::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A receive raced against the clock on a single-threaded io_context in virtual time; `outcome`
// holds the race's result once it has ended.
struct Race : ::testing::Test {
  // Ties the clock to the io_context: tests read `ended` straight after `advance`, while a
  // `try_send` needs its own `io.poll()`.
  Race() { clock.settle_with(io); }

  void start(asio::awaitable<std::optional<std::optional<int>>> race,
             Clock::duration before = Clock::duration::zero()) {
    asio::co_spawn(io, run(std::move(race), before), asio::detached);
    io.poll();
  }

  asio::awaitable<void> run(asio::awaitable<std::optional<std::optional<int>>> race,
                            Clock::duration before) {
    if (before > Clock::duration::zero()) co_await clock.sleep(before);
    outcome = co_await std::move(race);
    ended = true;
  }

  asio::io_context io;
  VirtualClock clock;
  std::pair<Sender<int>, Receiver<int>> ch = channel<int>(4);
  Sender<int>& tx = ch.first;
  Receiver<int>& rx = ch.second;
  bool ended = false;
  // Empty on the outside means the clock won; a receive that won puts its own result inside, so 7
  // arrives doubly wrapped.
  std::optional<std::optional<int>> outcome;
};

TEST_F(Race, TheTaskFinishingFirstGivesItsResultAndEndsTheSleep) {
  start(within(rx.recv(), clock, 5s));
  clock.advance(4s);
  EXPECT_FALSE(ended);
  ASSERT_TRUE(tx.try_send(7).ok());
  io.poll();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::optional<int>(7));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(Race, TheClockFirstGivesNothingAndTheAbandonedTaskTakesNothing) {
  start(within(rx.recv(), clock, clock.now() + 5s));
  clock.advance(4999ms);
  EXPECT_FALSE(ended);
  clock.advance(1ms);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(outcome.has_value());
  // Sent after the race was lost, so the value must still be there for `try_recv`; a receive left
  // waiting could have taken it.
  ASSERT_TRUE(tx.try_send(8).ok());
  EXPECT_EQ(rx.try_recv().value(), 8);
}

// A deadline is fixed when the race is made; a limit counts from when the race starts.
TEST_F(Race, ADeadlineIsFixedALimitCountsFromTheStart) {
  struct Case {
    const char* name;
    bool limit;
    Clock::duration ends_after;
  };
  for (const auto& c : {Case{"deadline", false, 5s}, Case{"limit", true, 8s}}) {
    SCOPED_TRACE(c.name);
    ended = false;
    const auto t0 = clock.now();
    auto race =
        c.limit ? within(rx.recv(), clock, Clock::duration(5s)) : within(rx.recv(), clock, t0 + 5s);
    // Started at t0 + 3 s, the deadline still ends at t0 + 5 s, while the 5 s limit runs to t0 + 8
    // s.
    start(std::move(race), 3s);  // awaited 3 s after it was made
    clock.advance(c.ends_after - 1ms);
    EXPECT_FALSE(ended);
    clock.advance(1ms);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_EQ(clock.now() - t0, c.ends_after);
  }
}

}  // namespace
}  // namespace desktop::runtime
