#include "runtime/async_mutex.h"

#include <string>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace desktop::runtime {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

struct Locking : ::testing::Test {
  void start(asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::detached); }
  void settle() {
    io.restart();
    io.poll();
  }

  // Takes the lock, notes it, and holds it until `release` is set.
  asio::awaitable<void> holder(std::string who, bool& release) {
    auto guard = co_await mutex.lock();
    got.push_back(who);
    while (!release) co_await clock.sleep(1s);
  }

  asio::io_context io;
  VirtualClock clock;
  AsyncMutex mutex;
  std::vector<std::string> got;
};

TEST_F(Locking, TryLockAndGuards) {
  auto g = mutex.try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());

  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  g.reset();  // the moved-from guard releases nothing
  EXPECT_TRUE(mutex.is_locked());

  moved.unlock();
  moved.unlock();  // a second unlock is harmless
  EXPECT_FALSE(mutex.is_locked());
  { auto again = mutex.try_lock(); }
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(Locking, WaitersGetTheLockInTheOrderTheyAsked) {
  clock.settle_with(io);
  bool release_a = false, release_b = false, release_c = false;
  auto first = mutex.try_lock();
  start(holder("a", release_a));
  start(holder("b", release_b));
  start(holder("c", release_c));
  settle();
  EXPECT_EQ(mutex.waiters(), 3u);

  first.reset();  // handed to "a" directly: a newcomer cannot slip in between
  EXPECT_FALSE(mutex.try_lock());
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"a"}));

  release_c = true;  // "c" is ready to go but still behind "b"
  release_a = true;
  clock.advance(1s);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  release_b = true;
  clock.advance(1s);
  clock.advance(1s);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(mutex.waiters(), 0u);
}

// A select that gives up waiting leaves the queue, and the next waiter is served.
TEST_F(Locking, AbandonedWaitLeavesTheQueue) {
  clock.settle_with(io);
  auto first = mutex.try_lock();
  bool timed_out = false;
  start([](Locking& t, bool& timed_out) -> asio::awaitable<void> {
    auto r = co_await (t.mutex.lock() || t.clock.sleep(5s));
    timed_out = r.index() == 1;
  }(*this, timed_out));
  bool release = true;
  start(holder("late", release));
  settle();
  EXPECT_EQ(mutex.waiters(), 2u);
  clock.advance(5s);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(mutex.waiters(), 1u);

  first.reset();
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"late"}));
  EXPECT_FALSE(mutex.is_locked());
}

// The lock was handed over, but the waiter's select had already decided for its time-out: the
// waiter releases what it was given instead of keeping the mutex locked for good.
TEST_F(Locking, HandOverToAWaiterThatGaveUpIsReleased) {
  auto first = mutex.try_lock();
  int outcome = -1;
  start([](Locking& t, int& outcome) -> asio::awaitable<void> {
    auto r = co_await (t.mutex.lock() || t.clock.sleep(5s));
    outcome = static_cast<int>(r.index());
  }(*this, outcome));
  settle();
  ASSERT_EQ(mutex.waiters(), 1u);
  clock.advance(5s);  // the time-out's completion is queued first (nothing settles here)
  first.reset();      // then the hand-over's
  settle();
  EXPECT_EQ(outcome, 1);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AbortedHolderAndAbortedWaiterLeaveItFree) {
  Runtime rt{RuntimeOptions{.name = "test", .threads = 0}};
  VirtualClock clock;
  clock.settle_with(rt.context());
  AsyncMutex mutex;
  auto hold = [](AsyncMutex& m, Clock& c) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    co_await c.sleep(1h);
  };
  auto holder = rt.spawn(hold(mutex, clock));
  auto waiter = rt.spawn(hold(mutex, clock));
  rt.poll();
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_EQ(mutex.waiters(), 1u);

  waiter.abort();
  rt.poll();
  EXPECT_EQ(mutex.waiters(), 0u);
  holder.abort();
  rt.poll();
  EXPECT_EQ(holder.wait_for(0ns).error().kind, JoinError::Kind::cancelled);
  EXPECT_EQ(waiter.wait_for(0ns).error().kind, JoinError::Kind::cancelled);
  EXPECT_FALSE(mutex.is_locked());
}

// Tasks on several threads, each suspending inside the critical section: no two ever overlap.
TEST(AsyncMutex, ExcludesAcrossThreads) {
  Runtime rt{RuntimeOptions{.name = "mutex", .threads = 4}};
  AsyncMutex mutex;
  int inside = 0, overlaps = 0, total = 0;
  auto worker = [](AsyncMutex& m, int& inside, int& overlaps, int& total) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await m.lock();
      if (++inside != 1) ++overlaps;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++total;
      --inside;
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn(worker(mutex, inside, overlaps, total)));
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(60s).ok());
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(total, 8 * 200);
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace desktop::runtime
