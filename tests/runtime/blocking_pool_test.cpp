#include "runtime/blocking_pool.h"

#include <future>
#include <stdexcept>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/recv_for.h"

namespace desktop::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lets a test hold a blocking task inside its body until released.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  auto waiter() {
    return [f = opened] { f.wait(); };
  }
};

TEST(BlockingPool, ReturnsValuesAndReportsThrowsAsPanics) {
  BlockingPool pool(4);
  auto ok = pool.spawn([] { return 42; });
  auto bad = pool.spawn([]() -> int { throw std::runtime_error("device vanished"); });
  auto nothing = pool.spawn([] {});
  EXPECT_EQ(ok.wait().value(), 42);
  auto err = bad.wait();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, JoinError::Kind::panicked);
  EXPECT_EQ(err.error().message, "device vanished");
  EXPECT_TRUE(nothing.wait().ok());
}

// A hung task past its deadline is reported abandoned; its late outcome is still there for a
// later join, and the pool keeps serving other tasks meanwhile.
TEST(BlockingPool, HungTaskPastDeadlineIsAbandonedOnTheClock) {
  BlockingPool pool(4);
  VirtualClock clock;
  asio::io_context io;
  clock.settle_with(io);
  Gate gate;
  auto hung = pool.spawn([w = gate.waiter()] {
    w();
    return 7;
  });
  std::optional<Result<int, JoinError>> first;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await hung.join_for(clock, 10s); },
      asio::detached);
  clock.advance(9s);
  EXPECT_FALSE(first);
  clock.advance(1s);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->ok());
  EXPECT_EQ(first->error().kind, JoinError::Kind::abandoned);
  EXPECT_EQ(first->error().message, "abandoned after 10000 ms");

  EXPECT_EQ(pool.spawn([] { return 1; }).wait().value(), 1);
  gate.open.set_value();
  EXPECT_EQ(hung.wait().value(), 7);
}

TEST(BlockingPool, PlainThreadWaitGivesUpAfterDeadline) {
  BlockingPool pool(2);
  Gate gate;
  auto hung = pool.spawn(gate.waiter());
  auto r = hung.wait_for(1ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JoinError::Kind::abandoned);
  gate.open.set_value();
  EXPECT_TRUE(hung.wait().ok());
}

TEST(BlockingPool, QueuesBeyondItsThreadLimit) {
  BlockingPool pool(1);
  Gate gate;
  auto first = pool.spawn(gate.waiter());
  auto second = pool.spawn([] { return 2; });
  EXPECT_EQ(second.wait_for(1ms).error().kind, JoinError::Kind::abandoned);  // no thread free
  gate.open.set_value();
  EXPECT_EQ(second.wait().value(), 2);
  EXPECT_EQ(pool.threads(), 1u);
}

// Shutdown does not wait for a hung thread past the grace period; queued and later tasks are
// dropped and their handles say so.
TEST(BlockingPool, ShutdownLeavesHungThreadsBehind) {
  Gate gate;
  JoinHandle<void> hung, queued;
  {
    BlockingPool pool(1);
    std::promise<void> entered;
    hung = pool.spawn([&entered, w = gate.waiter()] {
      entered.set_value();
      w();
    });
    entered.get_future().wait();
    queued = pool.spawn([] {});
    pool.shutdown(5ms);
    auto late = pool.spawn([] { return 3; });
    EXPECT_EQ(late.wait().error().kind, JoinError::Kind::cancelled);
  }
  EXPECT_EQ(queued.wait().error().kind, JoinError::Kind::cancelled);
  gate.open.set_value();
  EXPECT_TRUE(hung.wait().ok());  // the left-behind thread still finishes and reports
}

}  // namespace
}  // namespace desktop::runtime
