/*
 * Runs a task that waits on an Interval under virtual time and records, for each tick, when it was
 * due and when the task saw it. The two times agree while the task keeps up and differ once it
 * falls behind, which is how the handling of missed ticks becomes visible. Advancing the clock
 * also runs the task, so only first ticks, which need no time to pass, call for a plain poll.
 */
#include "runtime/interval.h"

#include <ostream>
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

struct Tick {
  Clock::duration due;  // the tick's scheduled time
  Clock::duration at;   // when the task saw it
  bool operator==(const Tick&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable times when a comparison
// fails.
void PrintTo(const Tick& t, std::ostream* os) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  *os << "{due " << duration_cast<milliseconds>(t.due).count() << " ms, at "
      << duration_cast<milliseconds>(t.at).count() << " ms}";
}

struct Ticking : ::testing::Test {
  Ticking() { clock.settle_with(io); }

  // Takes `count` ticks; after the tick numbered `busy_after`, works for `busy` before the next.
  asio::awaitable<void> ticker(Interval& iv, int count, int busy_after, Clock::duration busy) {
    for (int i = 0; i < count; ++i) {
      auto due = co_await iv.tick();
      ticks.push_back({due - t0, clock.now() - t0});
      // Sleeping on the same clock plays the part of work that overruns the period. A busy_after
      // of -1 matches no tick, so the task is then never busy.
      if (i == busy_after) co_await clock.sleep(busy);
    }
  }
  void start(asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::detached); }

  asio::io_context io;
  VirtualClock clock;
  Clock::time_point t0 = clock.now();
  std::vector<Tick> ticks;
};

TEST_F(Ticking, FirstTickAtOnceThenOnTheGrid) {
  Interval iv(clock, 10s);
  start(ticker(iv, 3, -1, 0s));
  io.poll();
  EXPECT_EQ(ticks, (std::vector<Tick>{{0s, 0s}}));
  clock.advance(9s);
  EXPECT_EQ(ticks.size(), 1u);
  // This reaches 34 s, past the grid point at 30 s, but the task takes only three ticks and stops
  // after 20 s.
  clock.advance(25s);
  EXPECT_EQ(ticks, (std::vector<Tick>{{0s, 0s}, {10s, 10s}, {20s, 20s}}));
}

// The task is busy for 35 s after its first tick, three and a half periods.
TEST_F(Ticking, MissedTicksBackToBackOrSkipped) {
  struct Case {
    MissedTicks missed;
    std::vector<Tick> want;
  };
  // The work ends at 35 s with ticks 10, 20 and 30 overdue. Burst delivers all three at 35 s. Skip
  // delivers the one due at 10 s, drops 20 and 30, and goes on at 40 s. Either way later ticks
  // stay on multiples of 10 s.
  const Case cases[] = {
      {MissedTicks::burst, {{0s, 0s}, {10s, 35s}, {20s, 35s}, {30s, 35s}, {40s, 40s}, {50s, 50s}}},
      {MissedTicks::skip, {{0s, 0s}, {10s, 35s}, {40s, 40s}, {50s, 50s}, {60s, 60s}, {70s, 70s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.missed));
    ticks.clear();
    // The clock keeps running from one case to the next, so the origin is taken anew.
    t0 = clock.now();
    Interval iv(clock, 10s, c.missed);
    start(ticker(iv, 6, 0, 35s));
    // Long enough for six ticks under either policy, so the task is done with iv before iv goes
    // out of scope.
    clock.advance(100s);
    EXPECT_EQ(ticks, c.want);
  }
}

TEST_F(Ticking, SkipKeepsATickThatFallsExactlyOnNow) {
  Interval iv(clock, 10s, MissedTicks::skip);
  // The work ends exactly at 20 s. The tick due then is not late, so skip drops nothing and both
  // ticks arrive at 20 s.
  start(ticker(iv, 3, 0, 20s));
  clock.advance(100s);
  EXPECT_EQ(ticks, (std::vector<Tick>{{0s, 0s}, {10s, 20s}, {20s, 20s}}));
}

TEST_F(Ticking, ResetStartsTheGridAgainFromNow) {
  Interval iv(clock, 10s);
  start(ticker(iv, 3, -1, 0s));
  io.poll();
  clock.advance(4s);
  // At 4 s the tick due at 10 s is given up; the next comes a full period later, at 14 s, then at
  // 24 s.
  iv.reset();
  clock.advance(20s);
  EXPECT_EQ(ticks, (std::vector<Tick>{{0s, 0s}, {14s, 14s}, {24s, 24s}}));
}

// A tick abandoned by a select is not used up: the next wait still gets it.
TEST_F(Ticking, AbandonedWaitKeepsTheTick) {
  Interval iv(clock, 10s);
  std::vector<int> won;
  start([](Ticking& t, Interval& iv, std::vector<int>& won) -> asio::awaitable<void> {
    co_await iv.tick();
    // The sleep wins at 3 s, giving index 1. The tick being waited for stays due at 10 s, and the
    // next wait must return it rather than 20 s.
    won.push_back(static_cast<int>((co_await (iv.tick() || t.clock.sleep(3s))).index()));
    auto due = co_await iv.tick();
    t.ticks.push_back({due - t.t0, t.clock.now() - t.t0});
  }(*this, iv, won));
  clock.advance(30s);
  EXPECT_EQ(won, (std::vector<int>{1}));
  EXPECT_EQ(ticks, (std::vector<Tick>{{10s, 10s}}));
}

}  // namespace
}  // namespace desktop::runtime
