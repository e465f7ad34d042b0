#include "audio/wakeup.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include <optional>
#include <thread>

namespace desktop::audio {
namespace {

namespace asio = boost::asio;

struct Park : ::testing::Test {
  asio::io_context io;
  Wakeup wakeup;
  WakeupPark park{wakeup, io.get_executor()};
  asio::cancellation_signal stop;
  int woken = 0;
  std::optional<boost::system::error_code> last;

  // One wait on the park, run as far as it goes without blocking.
  void wait() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          last = co_await park.wait();
          if (!*last) ++woken;
        },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    poll();
  }
  void poll() {
    io.restart();
    io.poll();
  }
};

// The park keeps one descriptor: a write before the wait ends it at once, several writes end one
// wait and are cleared by it, and a write while parked ends the park.
TEST_F(Park, AWriteBeforeOrDuringTheWaitEndsItAndIsClearedByIt) {
  wakeup.notify();
  wait();
  EXPECT_EQ(woken, 1);

  wakeup.notify();
  wakeup.notify();
  wait();
  EXPECT_EQ(woken, 2);
  wait();
  EXPECT_EQ(woken, 2);  // cleared: the next one parks

  wakeup.notify();
  poll();
  EXPECT_EQ(woken, 3);
  for (int i = 0; i < 100; ++i) {
    wakeup.notify();
    wait();
  }
  EXPECT_EQ(woken, 103);
}

// Cancelled, the park ends promptly with an error instead of an exception, and the wakeup is left
// as it was: a later write still ends the next wait.
TEST_F(Park, ACancelledWaitEndsWithoutThrowingAndTheNextStillWakes) {
  wait();
  ASSERT_FALSE(last);
  stop.emit(asio::cancellation_type::terminal);
  poll();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, asio::error::operation_aborted);
  EXPECT_EQ(woken, 0);

  last.reset();
  wait();
  wakeup.notify();
  poll();
  EXPECT_EQ(woken, 1);
}

// A park for at most a while ends without an error when a write comes first or when the while has
// passed on the clock, whichever is sooner, and a later write still ends the next one.
TEST_F(Park, AParkForAtMostAWhileEndsAtAWriteOrWhenItHasPassed) {
  runtime::VirtualClock clock;
  clock.settle_with(io);
  auto wait_for = [&](std::chrono::milliseconds longest) {
    last.reset();
    asio::co_spawn(
        io,
        [this, &clock, longest]() -> asio::awaitable<void> {
          last = co_await park.wait(clock, longest);
        },
        asio::detached);
    poll();
  };
  wait_for(std::chrono::milliseconds(50));
  clock.advance(std::chrono::milliseconds(49));
  EXPECT_FALSE(last);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);

  wait_for(std::chrono::milliseconds(50));
  wakeup.notify();
  poll();
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  EXPECT_EQ(clock.sleepers(), 0u);  // the sleep it raced is gone with it

  wait_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(last);  // the write was taken by the park it ended
  wakeup.notify();
  poll();
  EXPECT_TRUE(last);
}

// Writes from another thread while the consumer parks, looks and parks again: each look after a
// wake sees every write made before it, so the consumer never sleeps past the last one.
TEST_F(Park, WritesFromAnotherThreadAreNeverLost) {
  constexpr int kWrites = 20000;
  std::atomic<int> written{0};
  int seen = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (seen < kWrites) {
          (void)co_await park.wait();
          seen = written.load();
        }
      },
      asio::detached);
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      written.fetch_add(1);
      wakeup.notify();
    }
  });
  io.run_for(std::chrono::seconds(20));
  writer.join();
  EXPECT_EQ(seen, kWrites);
}

}  // namespace
}  // namespace desktop::audio
