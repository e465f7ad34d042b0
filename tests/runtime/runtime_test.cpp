#include "runtime/runtime.h"

#include <future>
#include <stdexcept>
#include <gtest/gtest.h>

#include "runtime/channel.h"

namespace desktop::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> add(int a, int b) {
  co_return a + b;
}

asio::awaitable<int> fails() {
  throw std::runtime_error("bad frame");
  co_return 0;
}

// Waits on a channel that never gets an item; notes when it is cancelled.
asio::awaitable<int> waits_forever(Receiver<int>& rx, std::promise<void>& cancelled) {
  try {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  } catch (const boost::system::system_error&) {
    cancelled.set_value();
    throw;
  }
}

TEST(Runtime, SpawnsAndJoinsTasks) {
  Runtime rt({.name = "shell", .threads = 2});
  auto sum = rt.spawn(add(2, 3));
  EXPECT_EQ(sum.wait().value(), 5);
  auto outer = rt.block_on([](Runtime& rt) -> asio::awaitable<int> {
    auto inner = rt.spawn(add(1, 1));
    auto r = co_await inner.join();
    co_return r.value() * 10;
  }(rt));
  EXPECT_EQ(outer.value(), 20);
  auto err = rt.block_on(fails());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, JoinError::Kind::panicked);
  EXPECT_EQ(err.error().message, "bad frame");
}

TEST(Runtime, AbortCancelsAPendingTask) {
  Runtime rt({.name = "shell", .threads = 2});
  auto [tx, rx] = channel<int>(1);
  std::promise<void> cancelled;
  auto h = rt.spawn(waits_forever(rx, cancelled));
  h.abort();
  cancelled.get_future().wait();
  EXPECT_EQ(h.wait().error().kind, JoinError::Kind::cancelled);
}

// Past its deadline block_on gives up, reports abandoned and cancels the task, on a threaded and
// on a manual runtime.
TEST(Runtime, BlockOnPastDeadlineAbandonsAndCancels) {
  for (std::size_t threads : {2u, 0u}) {
    SCOPED_TRACE(threads);
    Runtime rt({.name = "worker", .threads = threads});
    auto [tx, rx] = channel<int>(1);
    std::promise<void> cancelled;
    auto r = rt.block_on(waits_forever(rx, cancelled), 5ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, JoinError::Kind::abandoned);
    cancelled.get_future().wait();
  }
}

TEST(Runtime, ManualRuntimeRunsInVirtualTime) {
  Runtime rt({.name = "test", .threads = 0});
  VirtualClock clock;
  clock.settle_with(rt.context());
  auto h = rt.spawn([](Clock& clock) -> asio::awaitable<Clock::duration> {
    auto t0 = clock.now();
    co_await clock.sleep(30s);
    co_return clock.now() - t0;
  }(clock));
  clock.advance(30s);
  EXPECT_EQ(h.wait_for(0ns).value(), 30s);
}

// A private runtime (as a capture session builds) has its own threads and blocking pool; its
// shutdown leaves a hung handler behind after the grace period instead of waiting for it.
TEST(Runtime, PrivateRuntimeShutsDownWithGraceDespiteAHungHandler) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  {
    Runtime session({.name = "session", .threads = 1, .max_blocking_threads = 4});
    asio::post(session.executor(), [&entered, released] {
      entered.set_value();
      released.wait();
    });
    entered.get_future().wait();
    EXPECT_EQ(session.spawn_blocking([] { return 4; }).wait().value(), 4);
    session.shutdown(5ms);
  }
  release.set_value();
}

}  // namespace
}  // namespace desktop::runtime
