#include "runtime/runtime.h"

#include <future>
#include <stdexcept>
#include <vector>
#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/task_strand.h"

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

// Whatever executor it starts from (the runtime's, a task's strand, a strand over the type-erased
// executor), a task's strand sits on the io_context itself: nested in another, it would serialise
// with it, and it would be too big for the type-erased executor's inline storage.
TEST(Runtime, TaskStrandSitsOnTheIoContextItself) {
  Runtime rt({.name = "shell", .threads = 2});
  using Flat = asio::strand<decltype(asio::require(rt.context().get_executor(),
                                                   asio::execution::relationship.continuation))>;
  auto task_executor = rt.block_on([]() -> asio::awaitable<asio::any_io_executor> {
    co_return co_await asio::this_coro::executor;
  }());
  ASSERT_TRUE(task_executor.ok());
  const std::vector<asio::any_io_executor> starts = {rt.executor(), *task_executor,
                                                     asio::make_strand(rt.executor())};
  for (const auto& start : starts) {
    auto strand = make_task_strand(start);
    const auto* flat = strand.target<Flat>();
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(&flat->get_inner_executor().context(), &rt.context());
    std::promise<void> ran;
    asio::post(strand, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  }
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
