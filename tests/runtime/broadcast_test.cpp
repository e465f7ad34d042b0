#include "runtime/broadcast.h"

#include <utility>
#include <memory>
#include <string>
#include <future>
#include <thread>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace desktop::runtime {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Broadcast, TryRecvReportsEmptyValueLagAndClosed) {
  auto [tx, rx] = broadcast<int>(2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_EQ(rx.try_recv(), RecvResult<int>(Lagged{3}));
  EXPECT_EQ(rx.try_recv(), RecvResult<int>(3));
  EXPECT_EQ(rx.try_recv(), RecvResult<int>(4));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), RecvResult<int>(Closed{}));
  EXPECT_EQ(rx.try_recv(), RecvResult<int>(Closed{}));
}

TEST(Broadcast, ChannelStaysOpenWhileACopyOfTheSenderLives) {
  auto [tx, rx] = broadcast<int>(4);
  std::optional<BroadcastSender<int>> copy(tx);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  copy.reset();
  EXPECT_EQ(rx.try_recv(), RecvResult<int>(Closed{}));
}

// The last receiver to go frees the state: it must not still hold the state's lock then.
// ThreadSanitizer sees an unlock of freed memory when the order is wrong.
TEST(Broadcast, LastReceiverGoneAfterTheSenderFreesTheStateUnlocked) {
  auto value = std::make_shared<int>(1);
  {
    auto [tx, rx] = broadcast<std::shared_ptr<int>>(2);
    auto other = tx.subscribe();
    tx.send(value);
    { auto gone = std::move(tx); }
    { auto gone = std::move(other); }
    { auto last = std::move(rx); }
    EXPECT_EQ(value.use_count(), 1);
  }
}

// Values are freed once every receiver that saw them sent has read them (or left).
TEST(Broadcast, ReadOrDroppedReceiversReleaseHeldValues) {
  auto [tx, a] = broadcast<std::shared_ptr<int>>(8);
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(1);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 2);
  a.try_recv();
  EXPECT_EQ(value.use_count(), 2);  // b has not read it; a's copy went out of scope
  { auto gone = std::move(b); }
  EXPECT_EQ(value.use_count(), 1);
}

// Two receivers with a value each, selected at once: exactly one value is taken and the
// other stays for the next recv.
awaitable<void> select_both_ready(BroadcastReceiver<int>& a, BroadcastReceiver<int>& b,
                                  int& taken_a, int& taken_b) {
  auto r = co_await (a.recv() || b.recv());
  if (r.index() == 0) {
    taken_a += std::get<0>(r).value() != nullptr;
    auto rest = b.try_recv();
    taken_b += rest && rest->value();
  } else {
    taken_b += std::get<1>(r).value() != nullptr;
    auto rest = a.try_recv();
    taken_a += rest && rest->value();
  }
}

TEST(Broadcast, SelectLosesNothingWhenBothAreReady) {
  auto [tx_a, a] = broadcast<int>(4);
  auto [tx_b, b] = broadcast<int>(4);
  constexpr int kRounds = 200;
  int taken_a = 0, taken_b = 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          tx_a.send(i);
          tx_b.send(i);
          co_await select_both_ready(a, b, taken_a, taken_b);
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(taken_a, kRounds);
  EXPECT_EQ(taken_b, kRounds);
}

// The same with wakes arriving from another thread while the select waits on a strand of a
// multi-threaded pool.
TEST(Broadcast, SelectOnAStrandLosesNothingUnderConcurrentSends) {
  auto [tx_a, a] = broadcast<int>(4096);
  auto [tx_b, b] = broadcast<int>(4096);
  constexpr int kEach = 2000;  // below the capacity: no lag, every value must arrive
  boost::asio::thread_pool pool(4);
  std::promise<std::pair<int, int>> done;
  boost::asio::co_spawn(
      boost::asio::make_strand(pool),
      [&]() -> awaitable<void> {
        int got_a = 0, got_b = 0;
        while (got_a < kEach || got_b < kEach) {
          auto r = co_await (a.recv() || b.recv());
          (r.index() == 0 ? got_a : got_b)++;
        }
        done.set_value({got_a, got_b});
      },
      boost::asio::detached);
  std::thread sender_a([&] {
    for (int i = 0; i < kEach; ++i) tx_a.send(i);
  });
  std::thread sender_b([&] {
    for (int i = 0; i < kEach; ++i) tx_b.send(i);
  });
  sender_a.join();
  sender_b.join();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::make_pair(kEach, kEach));
  pool.join();
}

TEST(Broadcast, ReadyCompletesWithoutConsuming) {
  auto [tx, rx] = broadcast<std::string>(4);
  boost::asio::io_context io;
  bool ready = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await rx.ready();
        ready = true;
      },
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(ready);
  tx.send("x");
  io.run();
  EXPECT_TRUE(ready);
  EXPECT_EQ(rx.try_recv(), RecvResult<std::string>("x"));
}

}  // namespace
}  // namespace desktop::runtime
