#include "runtime/broadcast.h"

#include <utility>
#include <memory>
#include <string>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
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

// Cancelled, ready() ends quietly (a select's losing side costs no exception) and recv() still
// ends with operation_aborted; neither takes the value sent afterwards.
TEST(Broadcast, ACancelledReadyEndsQuietlyAndACancelledRecvThrows) {
  auto [tx, rx] = broadcast<std::string>(4);
  boost::asio::io_context io;
  auto cancelled = [&](awaitable<void> wait) {
    boost::asio::cancellation_signal cancel;
    std::optional<bool> threw;
    boost::asio::co_spawn(io, std::move(wait),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr e) { threw = e != nullptr; }));
    io.poll();
    EXPECT_FALSE(threw);
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    return threw;
  };
  EXPECT_EQ(cancelled(rx.ready()), false);
  EXPECT_EQ(cancelled([](BroadcastReceiver<std::string>& r) -> awaitable<void> {
              (void)co_await r.recv();
            }(rx)),
            true);
  tx.send("x");
  EXPECT_EQ(rx.try_recv(), RecvResult<std::string>("x"));
}

// A receiver that asked is rung for each send and for the close, until it is gone or replaces
// its ring: a moved receiver keeps it, another receiver's ring is its own, and a value or close
// already waiting when it asks rings it at once.
TEST(Broadcast, ARingFollowsItsReceiverUntilItIsGone) {
  auto [tx, rx] = broadcast<int>(4);
  auto other = tx.subscribe();
  int rung = 0, other_rung = 0;
  rx.ring_on_send([&] { ++rung; });
  EXPECT_EQ(rung, 0);  // nothing waits yet
  other.ring_on_send([&] { ++other_rung; });
  tx.send(1);
  EXPECT_EQ(rung, 1);
  EXPECT_EQ(other_rung, 1);

  auto moved = std::move(rx);
  tx.send(2);
  EXPECT_EQ(rung, 2);
  EXPECT_EQ(moved.try_recv(), RecvResult<int>(1));

  other.ring_on_send({});
  tx.send(3);
  EXPECT_EQ(other_rung, 2);
  { auto gone = std::move(moved); }
  tx.send(4);
  EXPECT_EQ(rung, 3);

  other.ring_on_send([&] { ++other_rung; });
  EXPECT_EQ(other_rung, 3);  // its values wait unread
  { auto gone = std::move(tx); }
  EXPECT_EQ(other_rung, 4);
  EXPECT_EQ(other.try_recv(), RecvResult<int>(1));
}

// A ring with a filter is rung at once only for the values it wants; the others wait unrung until
// half the channel holds them, and the close rings whatever it wants. The values all stay readable.
TEST(Broadcast, AFilteredRingWaitsForAWantedValueOrHalfTheChannel) {
  auto [tx, rx] = broadcast<int>(8);
  int rung = 0;
  rx.ring_on_send([&] { ++rung; }, [](int v) { return v < 0; });
  const struct {
    int value;
    int rung;  // after it is sent
  } sends[] = {{1, 0}, {2, 0}, {-1, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {7, 2}};
  for (const auto& send : sends) {
    tx.send(send.value);
    EXPECT_EQ(rung, send.rung) << send.value;
  }
  for (const auto& send : sends) EXPECT_EQ(rx.try_recv(), RecvResult<int>(send.value));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rung, 3);
  EXPECT_TRUE(rx.try_recv()->closed());
}

// A consumer parked on its own signal, rung by the channel and taking with try_recv() after each
// wake, gets every value from two sending threads, in each sender's order.
TEST(Broadcast, ARungConsumerTakingWithTryRecvMissesNothing) {
  constexpr int kPerSender = 2000;
  auto [tx, rx] = broadcast<int>(4 * kPerSender);
  std::mutex mutex;
  std::condition_variable cv;
  bool rung = false;
  rx.ring_on_send([&] {
    std::lock_guard lock(mutex);
    rung = true;
    cv.notify_one();
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([&, s, copy = BroadcastSender<int>(tx)]() mutable {
      for (int i = 0; i < kPerSender; ++i) copy.send(s * kPerSender + i);
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next = {0, kPerSender};
  bool closed = false;
  while (!closed) {
    {
      std::unique_lock lock(mutex);
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return rung; })) {
        ADD_FAILURE() << "never rung again";
        break;
      }
      rung = false;
    }
    while (auto r = rx.try_recv()) {
      closed = r->closed();
      if (closed || !r->value()) break;
      const int v = *r->value();
      EXPECT_EQ(v, next[std::size_t(v / kPerSender)]++);
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(next, (std::vector<int>{kPerSender, 2 * kPerSender}));
}

}  // namespace
}  // namespace desktop::runtime
