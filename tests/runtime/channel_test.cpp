/*
 * Exercises channel, oneshot and watch, mostly on a runtime without threads of its own, where
 * coroutines advance only when the test polls or moves virtual time, so the test picks each
 * interleaving. The usual path is to spawn a coroutine, poll until it parks, change the other end,
 * then collect the result with finish(). Coroutine lambdas get their state as parameters, not
 * captures: the closure is a temporary that dies with the spawning statement, while parameters
 * live on in the coroutine frame. Real threads appear where wake-ups, teardown or blocking calls
 * must work across threads.
 */
#include "runtime/channel.h"

#include <optional>
#include <thread>
#include <vector>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/oneshot.h"
#include "runtime/recv_for.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace desktop::runtime {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A single-threaded runtime driven by the test, with virtual time settled on it.
struct Manual {
  // The body runs after both members are built. rt is declared before clock, so the context the
  // clock settles on is also destroyed after it.
  Manual() { clock.settle_with(rt.context()); }
  Runtime rt{RuntimeOptions{.name = "test", .threads = 0}};
  VirtualClock clock;

  template <class T>
  Result<T, JoinError> finish(JoinHandle<T>& h) {
    // One poll runs what is ready, then a zero wait only looks at the outcome. A task still parked
    // gives an error, which tests use as a "still waiting" check; the handle can be asked again
    // later.
    rt.poll();
    return h.wait_for(0ns);
  }
};

TEST(Channel, TrySendReportsFullAndClosedWithoutBlocking) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).ok());
  EXPECT_TRUE(tx.try_send(2).ok());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), SendError::full);

  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(3).ok());  // room again

  rx.close();
  // The queue holds 2 and 3 here, so the channel is both full and closed. Closed has to win, since
  // a sender told "full" would keep retrying.
  auto closed = tx.try_send(4);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), SendError::closed);
  EXPECT_TRUE(tx.is_closed());
  // What was queued before the close is still readable.
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  // Closed is reported only once the queue is drained; with a live channel the same call would say
  // empty.
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(Channel, DroppedReceiverClosesForSenders) {
  auto [tx, rx] = channel<int>(4);
  { auto gone = std::move(rx); }
  // The block above destroyed the receiver without calling close(). All four slots are free, so
  // this refusal can only come from the missing receiver.
  EXPECT_EQ(tx.try_send(1).error(), SendError::closed);
}

// The last sender to go frees the channel's state: it must not still hold the state's lock then.
// Sanitizer builds see an unlock of freed memory when the order is wrong.
TEST(Channel, LastSenderGoneAfterTheReceiverFreesTheStateUnlocked) {
  // Repeated because the order in which the threads let go of their senders differs from round to
  // round.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = channel<int>(4);
    std::vector<std::thread> senders;
    // Each thread owns a copy of the sender. The main thread drops the receiver before its own
    // sender, so whichever handle goes last is a sender. The send result is ignored, as it depends
    // on whether the receiver is already gone.
    for (int i = 0; i < 4; ++i)
      senders.emplace_back([copy = tx]() mutable { (void)copy.try_send(1); });
    { auto gone = std::move(rx); }
    { auto last = std::move(tx); }
    for (auto& t : senders) t.join();
  }
  // The same order once more without threads: receiver first, then the only sender.
  auto [tx, rx] = channel<int>(1);
  { auto gone = std::move(rx); }
  { auto last = std::move(tx); }
}

// Three sends then a close deliver all three, then closed, however the channel was closed.
TEST(Channel, SendWaitsForRoomAndAnAbandonedSendQueuesNothing) {
  Manual m;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  auto first = m.rt.spawn(tx.send(2));
  auto second = m.rt.spawn(tx.send(3));
  EXPECT_FALSE(m.finish(first).ok());  // both wait on the full channel
  // Each receive frees the single slot and the next poll lets one parked send fill it: 1 leaves
  // and 2 enters, 2 leaves and 3 enters. The expected values also require the send that waited
  // first to be served first.
  EXPECT_EQ(rx.try_recv().value(), 1);
  m.rt.poll();
  EXPECT_EQ(rx.try_recv().value(), 2);  // one took the room, the other waits again
  m.rt.poll();
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_TRUE(m.finish(first).value().ok());
  EXPECT_TRUE(m.finish(second).value().ok());

  // A send that loses a select leaves nothing behind.
  ASSERT_TRUE(tx.try_send(4).ok());
  // The slot is taken by 4, so send(5) cannot finish and the sleep wins with index 1. Finding 4
  // and then empty shows that the cancelled send did not slip 5 in later.
  auto lost = m.rt.spawn([](Sender<int>& s, VirtualClock& c) -> asio::awaitable<std::size_t> {
    auto send = s.send(5);
    auto sleep = c.sleep(1s);
    auto r = co_await (std::move(send) || std::move(sleep));
    co_return r.index();
  }(tx, m.clock));
  m.rt.poll();
  m.clock.advance(1s);
  EXPECT_EQ(m.finish(lost).value(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 4);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);

  // Closing ends a waiting send with closed.
  ASSERT_TRUE(tx.try_send(6).ok());
  auto refused = m.rt.spawn(tx.send(7));
  m.rt.poll();
  // Item 6 still fills the slot, so the parked send is ended by the close and not by room becoming
  // free.
  rx.close();
  EXPECT_EQ(m.finish(refused).value().error(), SendError::closed);
}

TEST(Channel, DeliversEverythingSentBeforeClose) {
  enum class How { sender_close, receiver_close, last_sender_dropped };
  for (How how : {How::sender_close, How::receiver_close, How::last_sender_dropped}) {
    SCOPED_TRACE(static_cast<int>(how));
    Manual m;
    auto [tx, rx] = channel<int>(8);
    // Items go through tx2 while the first case closes through tx, so closing one sender has to
    // close the channel for its copies too.
    auto tx2 = tx;
    auto h = m.rt.spawn([](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        got.push_back(*v);
      }
      co_return got;
    }(rx));
    m.rt.poll();  // the receiver is parked now
    // There is no poll between these sends and the close, so the woken receiver finds three items
    // and a closed channel together. It must hand out all the items before it reports the end.
    for (int i : {1, 2, 3}) ASSERT_TRUE(tx2.try_send(i).ok());
    switch (how) {
      case How::sender_close:
        tx.close();
        break;
      case How::receiver_close:
        rx.close();
        break;
      case How::last_sender_dropped:
        // Assigning an empty Sender drops the old handle. Both have to go, because either one left
        // alive would keep the channel open and the receiver parked.
        tx = Sender<int>();
        tx2 = Sender<int>();
        break;
    }
    auto got = m.finish(h);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), (std::vector<int>{1, 2, 3}));
  }
}

TEST(Channel, RecvWakesOnSendFromAnotherThread) {
  Runtime rt({.name = "test", .threads = 2});
  auto [tx, rx] = channel<std::string>(16);
  // The thread owns the only sender, so the channel closes when the thread is done, and that ends
  // the receive loop. With 16 slots for 100 items, the producer yields and retries whenever the
  // queue is full.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) {
      while (!tx.try_send(std::to_string(i)).ok()) std::this_thread::yield();
    }
  });
  auto r = rt.block_on(
      [](Receiver<std::string> rx) -> asio::awaitable<int> {
        int n = 0;
        for (;;) {
          auto v = co_await rx.recv();
          if (!v) break;
          // Comparing with the running count catches a lost, repeated or reordered item; -1 cannot
          // be mistaken for a count.
          if (*v != std::to_string(n)) co_return -1;
          ++n;
        }
        co_return n;
      }(std::move(rx)),
      60s);
  producer.join();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 100);
}

TEST(Channel, RecvForTimesOutOnTheClockAndKeepsLaterItems) {
  Manual m;
  auto [tx, rx] = channel<int>(4);
  auto h = m.rt.spawn([](Receiver<int>& rx, Clock& clock) -> asio::awaitable<RecvError> {
    auto r = co_await rx.recv_for(clock, 5s);
    // Here empty only marks that an item arrived, which this wait must not see; a real failure
    // passes through unchanged.
    co_return r.ok() ? RecvError::empty : r.error();
  }(rx, m.clock));
  // The task has not been polled yet, so advance() must start it before moving time. Its deadline
  // is then 5000 ms, and this step stops 1 ms short of it.
  m.clock.advance(4999ms);
  EXPECT_FALSE(m.finish(h).ok());  // still waiting
  m.clock.advance(1ms);
  auto first = m.finish(h);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), RecvError::timed_out);
  // The abandoned receive took nothing: the next one gets the next item.
  ASSERT_TRUE(tx.try_send(7).ok());
  auto next = m.rt.spawn([](Receiver<int>& rx, Clock& clock) -> asio::awaitable<int> {
    auto r = co_await rx.recv_for(clock, 5s);
    co_return r.ok() ? r.value() : -1;
  }(rx, m.clock));
  auto got = m.finish(next);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 7);
  tx.close();
  // With the queue empty and the channel closed, the timed receive ends at once; no time is
  // advanced for it.
  auto closed = m.rt.spawn([](Receiver<int>& rx, Clock& clock) -> asio::awaitable<RecvError> {
    auto r = co_await rx.recv_for(clock, 5s);
    co_return r.error();
  }(rx, m.clock));
  EXPECT_EQ(m.finish(closed).value(), RecvError::closed);
}

// A select that abandons recv while an item is ready at the same moment must leave that item in
// the channel. The competitor is ready at once and the operand order alternates, so either side
// wins some rounds; whichever wins, the received sequence has no gap.
std::atomic<int> g_abandoned_rounds{0};

asio::awaitable<void> ready_now() {
  co_return;
}

// Runs a fixed number of selects, then drains with plain receives until the channel closes. An
// item that an abandoned recv() left in place turns up in a later round or in the drain, so the
// result is complete only if no select swallowed one. It needs a sender side that closes in the
// end.
asio::awaitable<std::vector<int>> select_against_ready(Receiver<int>& rx, int rounds) {
  std::vector<int> got;
  for (int i = 0; i < rounds; ++i) {
    std::optional<int> v;
    // The index of the winner follows operand order, so recv() is alternative 0 in even rounds and
    // 1 in odd ones.
    if (i % 2 == 0) {
      auto r = co_await (rx.recv() || ready_now());
      if (r.index() == 0) v = std::get<0>(r);
    } else {
      auto r = co_await (ready_now() || rx.recv());
      if (r.index() == 1) v = std::get<1>(r);
    }
    if (v) got.push_back(*v);
    if (!v) ++g_abandoned_rounds;
  }
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

// The expected sequence 0 to n-1. Comparing whole vectors catches gaps, duplicates and reordering
// in one check.
std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(Channel, AbandonedRecvInSelectLosesNoItem) {
  Manual m;
  auto [tx, rx] = channel<int>(1000);
  // All 300 items fit in the 1000 slots, so no send depends on the receiver. The close that
  // follows lets the final drain end.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tx.try_send(i).ok());
  tx.close();
  g_abandoned_rounds = 0;
  auto h = m.rt.spawn(select_against_ready(rx, 400));
  // Polls until a pass finds nothing to run, where finish() polls once, so the coroutine has gone
  // as far as it can before the zero wait.
  while (m.rt.poll() > 0) {
  }
  auto got = h.wait_for(0ns);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), iota(300));
  EXPECT_GT(g_abandoned_rounds.load(), 0);  // the race was really run
}

// Cancelled, ready() ends quietly (a select's losing side costs no exception) and recv() still
// ends with operation_aborted; neither takes the item sent afterwards.
TEST(Channel, ACancelledReadyEndsQuietlyAndACancelledRecvThrows) {
  Manual m;
  auto [tx, rx] = channel<int>(4);
  // Starts the wait, checks that it is parked, cancels it and tells whether it ended with an
  // exception. The result stays empty if the wait never ended, and an empty optional equals
  // neither true nor false, so that fails the comparisons as well.
  auto cancelled = [&](asio::awaitable<void> wait) {
    asio::cancellation_signal cancel;
    std::optional<bool> threw;
    asio::co_spawn(m.rt.context(), std::move(wait),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr e) { threw = e != nullptr; }));
    m.rt.poll();
    EXPECT_FALSE(threw);
    // Asio coroutines accept only terminal cancellation by default, so a weaker type would not
    // reach the wait.
    cancel.emit(asio::cancellation_type::terminal);
    m.rt.poll();
    return threw;
  };
  EXPECT_EQ(cancelled(rx.ready()), false);
  EXPECT_EQ(
      cancelled([](Receiver<int>& r) -> asio::awaitable<void> { (void)co_await r.recv(); }(rx)),
      true);
  // Sent after both waits were cancelled: a waiter left registered by either could take this item.
  ASSERT_TRUE(tx.try_send(7).ok());
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 7);
}

TEST(Channel, AbandonedRecvLosesNoItemWithConcurrentSenders) {
  Runtime rt({.name = "test", .threads = 4});
  auto [tx, rx] = channel<int>(64);
  std::thread producer([tx = std::move(tx)]() mutable {
    // 5000 items through 64 slots make the producer depend on room the receiver frees, so receives
    // are abandoned while another thread is sending.
    for (int i = 0; i < 5000; ++i) {
      while (!tx.try_send(i).ok()) std::this_thread::yield();
    }
  });
  auto got = rt.block_on(select_against_ready(rx, 20000), 60s);
  producer.join();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got.value(), iota(5000));
}

TEST(Channel, BlockingRecvForPlainThreads) {
  auto [tx, rx] = channel<int>(1);
  // The sender is still alive, so an empty channel gives a timeout and not closed.
  EXPECT_EQ(rx.blocking_recv_for(1ms).error(), RecvError::timed_out);
  std::thread t([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.try_send(5).ok()); });
  EXPECT_EQ(rx.blocking_recv(), 5);
  t.join();
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);  // the thread's sender is gone
}

TEST(Oneshot, DeliversOnceOrReportsDroppedSender) {
  Manual m;
  auto [tx, rx] = oneshot<std::string>();
  auto h = m.rt.spawn([](OneshotReceiver<std::string>& rx) -> asio::awaitable<std::string> {
    auto v = co_await rx.recv();
    co_return v.value_or("none");
  }(rx));
  m.rt.poll();
  // The first send settles the oneshot. The second is refused and must not replace "done",
  // although the receiver has not run in between.
  EXPECT_TRUE(tx.send("done"));
  EXPECT_FALSE(tx.send("again"));
  EXPECT_EQ(m.finish(h).value(), "done");

  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(tx2); }
  // The sender went away without a value, so the receiver learns closed and not empty; it would
  // otherwise wait for nothing.
  EXPECT_EQ(rx2.try_recv().error(), RecvError::closed);
}

TEST(Watch, ChangedSeesTheLatestValueOnce) {
  Manual m;
  // The initial 0 counts as already seen: the first changed() waits, and 0 is missing from the
  // expected values.
  auto [tx, rx] = watch<int>(0);
  auto h = m.rt.spawn([](WatchReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      // False means the sender is gone, which ends the loop. The value is read only after waking,
      // so two sends before one poll show up as a single change to 2.
      bool changed = co_await rx.changed();
      if (!changed) break;
      seen.push_back(rx.get());
    }
    co_return seen;
  }(rx));
  m.rt.poll();
  tx.send(1);
  tx.send(2);  // replaces 1 before the receiver runs
  m.rt.poll();
  tx.send(3);
  m.rt.poll();
  EXPECT_EQ(tx.get(), 3);
  { auto gone = std::move(tx); }
  auto seen = m.finish(h);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen.value(), (std::vector<int>{2, 3}));
}

TEST(Watch, AbandonedChangedMarksNothingSeen) {
  Manual m;
  auto [tx, rx] = watch<int>(0);
  auto h = m.rt.spawn([](WatchReceiver<int>& rx, Clock& clock) -> asio::awaitable<int> {
    // Index 1 means that the sleep won and changed() was abandoned. If the abandoned wait had
    // marked a version as seen, the next changed() could miss the 9. The results -1 and -2 tell
    // which step failed.
    auto r = co_await (rx.changed() || clock.sleep(1s));
    if (r.index() != 1) co_return -1;
    bool changed = co_await rx.changed();
    co_return changed ? rx.get() : -2;
  }(rx, m.clock));
  m.clock.advance(1s);
  tx.send(9);
  EXPECT_EQ(m.finish(h).value(), 9);
}

}  // namespace
}  // namespace desktop::runtime
