#include "audio/chunk_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "audio/wakeup.h"

namespace desktop::audio {
namespace {

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + float(i);
  return v;
}

TEST(ChunkQueue, DeliversCopiesInOrderAndRecyclesBuffersOnDrop) {
  auto [tx, rx] = make_chunk_queue(2, 4);
  ASSERT_TRUE(tx->try_send(ramp(3, 0)).ok());
  ASSERT_TRUE(tx->try_send(ramp(4, 10)).ok());
  // Every buffer is taken: the producer drops and the receiver can tell.
  auto full = tx->try_send(ramp(4, 20));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), ChunkSendError::Full);
  EXPECT_EQ(rx.overflows(), 1u);

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to_vector(), ramp(3, 0));
  EXPECT_FALSE(tx->try_send(ramp(1, 30)).ok());  // still held by `first`
  first.reset();
  ASSERT_TRUE(tx->try_send(ramp(1, 30)).ok());

  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->to_vector(), ramp(4, 10));
  PooledChunk moved = std::move(*second);
  second.reset();  // the moved-from chunk hands nothing back
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_EQ(rx.try_recv()->to_vector(), ramp(1, 30));
  EXPECT_FALSE(rx.try_recv());
}

TEST(ChunkQueue, RefusesMoreFramesThanAChunkHoldsInsteadOfCuttingThem) {
  auto [tx, rx] = make_chunk_queue(2, 4);
  auto sent = tx->try_send(ramp(5, 0));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), ChunkSendError::TooLarge);
  EXPECT_EQ(send_error_text(sent.error()), "TooLarge(..)");
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(rx.overflows(), 0u);
  ASSERT_TRUE(tx->try_send(ramp(4, 0)).ok());  // a full chunk still goes, and takes one buffer
  ASSERT_TRUE(tx->try_send(ramp(4, 0)).ok());
  EXPECT_EQ(rx.try_recv()->size(), 4u);
}

TEST(ChunkQueue, NoticesReachTheHandlerOnTheConsumersSideBeforeTheNextChunk) {
  auto [tx, rx] = make_chunk_queue(2, 4);
  std::vector<std::uint64_t> seen;
  std::thread::id where;
  rx.set_notice_handler([&](const ChunkNotice& n) {
    seen.push_back(n.value);
    where = std::this_thread::get_id();
  });
  std::thread producer([tx = tx] {
    ChunkNotice notice;
    for (std::uint64_t v = 1; v <= 20; ++v) {
      notice.value = v;
      tx->post_notice(notice);  // 16 fit; the rest find no room until the consumer takes them
    }
    ASSERT_TRUE(tx->try_send(ramp(2, 0)).ok());
  });
  producer.join();
  ASSERT_TRUE(rx.try_recv());
  std::vector<std::uint64_t> first16(16);
  for (std::uint64_t v = 0; v < 16; ++v) first16[v] = v + 1;
  EXPECT_EQ(seen, first16);
  EXPECT_EQ(where, std::this_thread::get_id());
  // The slots are free again, and a queue whose receiver is gone takes no notice.
  EXPECT_TRUE(tx->post_notice({}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx->post_notice({}));
}

TEST(ChunkQueue, ClosesFromEitherEnd) {
  {
    auto [tx, rx] = make_chunk_queue(4, 4);
    { auto gone = std::move(rx); }
    auto sent = tx->try_send(ramp(2, 0));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), ChunkSendError::Closed);
  }
  // The receiver still gets what was sent before the last sender went, then the end.
  auto [tx, rx] = make_chunk_queue(4, 4);
  auto clone = tx;
  ASSERT_TRUE(tx->try_send(ramp(2, 0)).ok());
  tx.reset();
  ASSERT_TRUE(clone->try_send(ramp(2, 5)).ok());
  clone.reset();
  boost::asio::io_context io;
  std::vector<std::vector<float>> got;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto chunk = co_await rx.recv()) got.push_back(chunk->to_vector());
        ended = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::vector<float>>{ramp(2, 0), ramp(2, 5)}));
}

// A parked consumer is woken by a producer on another thread, as the audio thread does.
TEST(ChunkQueue, AWaitingReceiverWakesForEachSend) {
  auto [tx, rx] = make_chunk_queue(8, 16);
  boost::asio::io_context io;
  std::vector<float> firsts;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto chunk = co_await rx.recv()) firsts.push_back(chunk->samples()[0]);
      },
      boost::asio::detached);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 200; ++i) {
      // The consumer may lag: a full pool is retried, as nothing here may be lost.
      while (!tx->try_send(ramp(16, float(i))).ok()) std::this_thread::yield();
    }
  });
  io.run();  // ends when the producer is gone and everything is drained
  producer.join();
  ASSERT_EQ(firsts.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(firsts[std::size_t(i)], float(i));
}

// Two queues with a chunk each, raced in a select: the losing receive takes nothing, so both
// chunks are still had, and the end shows only once the queue is drained.
TEST(ChunkQueue, AReceiveThatLosesASelectTakesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto a = make_chunk_queue(4, 4);
  auto b = make_chunk_queue(4, 4);
  ASSERT_TRUE(a.tx->try_send(ramp(1, 1)).ok());
  ASSERT_TRUE(b.tx->try_send(ramp(1, 2)).ok());
  boost::asio::io_context io;
  std::vector<float> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto left = a.rx.recv();
        auto right = b.rx.recv();
        auto either = std::move(left) || std::move(right);
        auto first = co_await std::move(either);
        auto& chunk = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
        got.push_back(chunk->samples()[0]);
      },
      boost::asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 1u);
  auto& loser = got[0] == 1.0f ? b.rx : a.rx;
  auto kept = loser.try_recv();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->samples()[0], got[0] == 1.0f ? 2.0f : 1.0f);

  EXPECT_FALSE(a.rx.senders_gone());
  ASSERT_TRUE(a.tx->try_send(ramp(1, 3)).ok());
  a.tx.reset();
  EXPECT_TRUE(a.rx.senders_gone());
  EXPECT_TRUE(a.rx.try_recv());  // sent before the sender went
}

// ready() only looks: it completes for a waiting chunk or the senders' end, leaves the chunk
// queued, and parks while there is neither.
TEST(ChunkQueue, ReadyWaitsForAChunkOrTheEndAndTakesNothing) {
  auto [tx, rx] = make_chunk_queue(4, 4);
  boost::asio::io_context io;
  int woken = 0;
  auto wait_ready = [&] {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await rx.ready();
          ++woken;
        },
        boost::asio::detached);
    io.restart();
    io.poll();
  };
  wait_ready();
  EXPECT_EQ(woken, 0);
  ASSERT_TRUE(tx->try_send(ramp(1, 7)).ok());
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 1);
  wait_ready();  // still queued: at once
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(rx.try_recv()->samples()[0], 7.0f);

  wait_ready();
  EXPECT_EQ(woken, 2);
  tx.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(rx.try_recv());
}

// Readiness raced in a nested select (`a || (b || c)`) with a chunk on every queue: whichever
// wins, all three chunks are still queued.
TEST(ChunkQueue, ANestedSelectOverReadinessLeavesEveryChunk) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<ChunkQueue> queues;
  for (int i = 0; i < 3; ++i) {
    queues.push_back(make_chunk_queue(4, 4));
    ASSERT_TRUE(queues.back().tx->try_send(ramp(1, float(i))).ok());
  }
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto b = queues[1].rx.ready();
        auto c = queues[2].rx.ready();
        auto inner = std::move(b) || std::move(c);
        auto a = queues[0].rx.ready();
        auto outer = std::move(a) || std::move(inner);
        co_await std::move(outer);
        done = true;
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(done);
  for (int i = 0; i < 3; ++i) {
    auto kept = queues[std::size_t(i)].rx.try_recv();
    ASSERT_TRUE(kept) << i;
    EXPECT_EQ(kept->samples()[0], float(i));
  }
}

// Two queues rung into one wakeup of the consumer's: a park on it ends for a chunk on either, for
// a notice and for the senders' end, each queue still holding what it was sent. A second ring is
// refused, and the queue keeps the wakeup alive after the consumer let it go.
TEST(ChunkQueue, QueuesRungIntoOneWakeupEndItsPark) {
  auto [a_tx, a_rx] = make_chunk_queue(4, 4);
  auto [b_tx, b_rx] = make_chunk_queue(4, 4);
  boost::asio::io_context io;
  int woken = 0;
  {
    auto wakeup = std::make_shared<const Wakeup>();
    ASSERT_TRUE(a_rx.ring(wakeup));
    ASSERT_TRUE(b_rx.ring(wakeup));
    EXPECT_FALSE(a_rx.ring(std::make_shared<const Wakeup>()));
    auto park = std::make_shared<WakeupPark>(*wakeup, io.get_executor());
    auto poll = [&] {
      io.restart();
      io.poll();
    };
    auto wait = [&] {
      boost::asio::co_spawn(
          io,
          [&, park]() -> boost::asio::awaitable<void> {
            if (!co_await park->wait()) ++woken;
          },
          boost::asio::detached);
      poll();
    };
    const std::function<void()> rings[] = {
        [&] { ASSERT_TRUE(b_tx->try_send(ramp(1, 1)).ok()); },
        [&] { ASSERT_TRUE(a_tx->try_send(ramp(1, 2)).ok()); },
        [&] { ASSERT_TRUE(a_tx->post_notice(ChunkNotice{})); },
        [&] { b_tx.reset(); },
    };
    for (const auto& ring : rings) {
      const int before = woken;
      wait();
      EXPECT_EQ(woken, before);
      ring();
      poll();
      EXPECT_EQ(woken, before + 1);
    }
  }
  EXPECT_TRUE(a_rx.notice_waits());
  EXPECT_EQ(a_rx.try_recv()->samples()[0], 2.0f);
  EXPECT_EQ(b_rx.try_recv()->samples()[0], 1.0f);
  EXPECT_TRUE(b_rx.senders_gone());
  // The wakeup is the queue's now: a send after the consumer's park and handle are gone rings
  // what the queue keeps.
  EXPECT_TRUE(a_tx->try_send(ramp(1, 3)).ok());
}

// A queue not listened to keeps its chunks without ringing the consumer's wakeup; its notices and
// its senders' end still ring, and a chunk sent after the consumer listens again rings as before.
TEST(ChunkQueue, AQueueNotListenedToRingsOnlyForNoticesAndItsEnd) {
  auto [tx, rx] = make_chunk_queue(4, 4);
  boost::asio::io_context io;
  auto wakeup = std::make_shared<const Wakeup>();
  ASSERT_TRUE(rx.ring(wakeup));
  auto park = std::make_shared<WakeupPark>(*wakeup, io.get_executor());
  int woken = 0;
  boost::asio::co_spawn(
      io,
      [&, park]() -> boost::asio::awaitable<void> {
        for (;;) {
          if (co_await park->wait()) co_return;
          ++woken;
        }
      },
      boost::asio::detached);
  auto poll = [&] {
    io.restart();
    io.poll();
  };
  poll();
  struct Step {
    const char* what;
    bool listening;
    std::function<void()> act;
    int woken;  // after it
  };
  const Step steps[] = {
      {"chunk unheard", false, [&] { ASSERT_TRUE(tx->try_send(ramp(1, 1)).ok()); }, 0},
      {"notice", false, [&] { ASSERT_TRUE(tx->post_notice(ChunkNotice{})); }, 1},
      {"chunk heard", true, [&] { ASSERT_TRUE(tx->try_send(ramp(1, 2)).ok()); }, 2},
      {"chunk unheard again", false, [&] { ASSERT_TRUE(tx->try_send(ramp(1, 3)).ok()); }, 2},
      {"senders' end", false, [&] { tx.reset(); }, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    rx.listen(step.listening);
    step.act();
    poll();
    EXPECT_EQ(woken, step.woken);
  }
  rx.take_notices();
  for (float expected : {1.0f, 2.0f, 3.0f}) EXPECT_EQ(rx.try_recv()->samples()[0], expected);
  EXPECT_TRUE(rx.senders_gone());
}

// A consumer that listens only while it is about to park, looks once more after it listens and
// parks unless it finds a chunk, misses none a producer thread sends meanwhile.
TEST(ChunkQueue, AConsumerListeningOnlyBeforeItsParksMissesNoChunk) {
  constexpr int kChunks = 3000;
  auto [tx, rx] = make_chunk_queue(16, 4);
  auto wakeup = std::make_shared<const Wakeup>();
  ASSERT_TRUE(rx.ring(wakeup));
  boost::asio::io_context io;
  int got = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        WakeupPark park(*wakeup, co_await boost::asio::this_coro::executor);
        for (;;) {
          rx.listen(false);
          const bool gone = rx.senders_gone();
          while (auto chunk = rx.try_recv()) EXPECT_EQ(chunk->samples()[0], float(got++));
          if (gone) co_return;
          rx.listen(true);
          if (rx.chunk_ready()) continue;
          (void)co_await park.wait();
        }
      },
      boost::asio::detached);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kChunks; ++i) {
      while (!tx->try_send(ramp(4, float(i))).ok()) std::this_thread::yield();
    }
  });
  io.run();
  producer.join();
  EXPECT_EQ(got, kChunks);
}

// Two producer threads feed two queues while the consumer parks on the one wakeup and takes with
// try_recv() after each wake: every chunk arrives, in order, and the consumer never sleeps past a
// send.
TEST(ChunkQueue, AConsumerParkedOnOneWakeupMissesNoChunkOfEitherQueue) {
  constexpr int kChunks = 3000;
  std::vector<ChunkQueue> queues;
  queues.push_back(make_chunk_queue(16, 4));
  queues.push_back(make_chunk_queue(16, 4));
  auto wakeup = std::make_shared<const Wakeup>();
  for (auto& q : queues) ASSERT_TRUE(q.rx.ring(wakeup));
  boost::asio::io_context io;
  std::vector<std::vector<float>> got(2);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        WakeupPark park(*wakeup, co_await boost::asio::this_coro::executor);
        for (;;) {
          bool ended = true;
          for (std::size_t i = 0; i < 2; ++i) {
            const bool gone = queues[i].rx.senders_gone();
            while (auto chunk = queues[i].rx.try_recv()) got[i].push_back(chunk->samples()[0]);
            ended = ended && gone;
          }
          if (ended) co_return;
          (void)co_await park.wait();
        }
      },
      boost::asio::detached);
  std::vector<std::thread> producers;
  for (auto& q : queues) {
    producers.emplace_back([tx = std::move(q.tx)]() mutable {
      for (int i = 0; i < kChunks; ++i) {
        while (!tx->try_send(ramp(4, float(i))).ok()) std::this_thread::yield();
      }
    });
  }
  io.run_for(std::chrono::seconds(30));
  for (auto& t : producers) t.join();
  for (const auto& firsts : got) {
    ASSERT_EQ(firsts.size(), std::size_t(kChunks));
    for (int i = 0; i < kChunks; ++i) ASSERT_EQ(firsts[std::size_t(i)], float(i));
  }
}

}  // namespace
}  // namespace desktop::audio
