/*
 * Checks the broadcast bus from the subscriber's side: who hears a publish, what a slow reader
 * loses, and what is left when the bus goes away. Each subscription reads at its own position,
 * starting at the tail when it is made, and the bus holds the last 256 events. A reader that falls
 * further behind first gets an EventsMissed with the count, then continues with the oldest event
 * held. Destroying the bus closes it, so tests that need this keep it in a unique_ptr and reset
 * it.
 */
#include "services/event_bus/broadcast_event_bus.h"

#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "services/event_bus/run_coro.h"

using desktop::records::AppEvent;
using desktop::records::EventsMissed;
using desktop::records::StopCapture;
using desktop::records::TranscriptionReconnecting;
using desktop::records::TranscriptSegment;
using desktop::records::TranscriptSegmentsUpdated;

namespace desktop::services::event_bus {
namespace {

using boost::asio::awaitable;
using testing::run_coro;

// Events that say which publish they were.
AppEvent numbered(std::uint32_t n) {
  return TranscriptionReconnecting{n};
}

// Runs a single recv() to its end on an event loop of its own. The tests call it only when an
// event is held or the bus is closed, so the receive can finish. The lambda is a temporary that
// the coroutine still uses, which works because run_coro returns before the full expression ends.
std::optional<AppEvent> recv_one(EventSubscription& sub) {
  return run_coro([&]() -> awaitable<std::optional<AppEvent>> { co_return co_await sub.recv(); }());
}

TEST(BroadcastEventBus, PublishWithoutSubscriptionIsDroppedAndUnseenLater) {
  BroadcastEventBus bus;
  // The result says whether anyone was listening. This event is not kept, so the subscription made
  // next starts with number 1.
  EXPECT_FALSE(bus.publish(StopCapture{}));
  auto sub = bus.subscribe();
  EXPECT_TRUE(bus.publish(numbered(1)));
  EXPECT_EQ(recv_one(*sub), AppEvent(numbered(1)));
}

TEST(BroadcastEventBus, DroppedSubscriptionNoLongerListens) {
  BroadcastEventBus bus;
  auto sub = bus.subscribe();
  EXPECT_TRUE(bus.publish(numbered(1)));
  sub.reset();
  EXPECT_FALSE(bus.publish(numbered(2)));
}

// One lag scenario. Events are numbered from 0 in publish order, so a number is also a position on
// the bus.
struct LagCase {
  std::uint64_t start;      // tail when the subscription is made
  std::uint64_t published;  // events published after it
  std::uint64_t missed;     // 0: no EventsMissed expected
  std::uint32_t first;      // number of the first event read after the report
};

class BusLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BusLag, ReportsLostEventsThenGoesOnWithOldestHeld) {
  const auto c = GetParam();
  BroadcastEventBus bus;
  auto keeper = bus.subscribe();  // keeps the bus listened to before `sub` exists
  std::uint32_t n = 0;
  for (; n < c.start; ++n) bus.publish(numbered(n));
  auto sub = bus.subscribe();
  for (; n < c.start + c.published; ++n) bus.publish(numbered(n));

  auto first = recv_one(*sub);
  // The report takes one receive of its own and uses up no event, hence the second read.
  if (c.missed > 0) {
    EXPECT_EQ(first, AppEvent(EventsMissed{c.missed}));
    first = recv_one(*sub);
  }
  EXPECT_EQ(first, AppEvent(numbered(c.first)));
  // The rest follow without gaps up to the last one published.
  for (std::uint32_t next = c.first + 1; next < n; ++next)
    ASSERT_EQ(recv_one(*sub), AppEvent(numbered(next)));
}

// The oldest event held is the tail minus 256, and the loss is that minus the start. In the first
// row 400 - 256 = 144 and 144 - 100 = 44; in the last the tail is 1005, so 1005 - 256 = 749 and
// 749 - 5 = 744.
INSTANTIATE_TEST_SUITE_P(Numbers, BusLag,
                         ::testing::Values(LagCase{100, 300, 44, 144},  // at 100, tail at 400
                                           LagCase{0, 256, 0, 0},       // exactly full
                                           LagCase{0, 257, 1, 1},       // one over
                                           LagCase{5, 1000, 744, 749}));

TEST(BroadcastEventBus, LaggingSubscriptionLeavesTheOtherWhole) {
  BroadcastEventBus bus;
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  for (std::uint32_t n = 0; n < 600; ++n) {
    bus.publish(numbered(n));
    // Reading after each publish keeps this subscription at most one event behind, so the other
    // one's lag must never show here.
    ASSERT_EQ(recv_one(*fast), AppEvent(numbered(n)));
  }
  // Nothing was read while 600 events went by: 600 - 256 = 344 are lost, and number 344 is the
  // oldest left.
  EXPECT_EQ(recv_one(*slow), AppEvent(EventsMissed{344}));
  EXPECT_EQ(recv_one(*slow), AppEvent(numbered(344)));
}

TEST(BroadcastEventBus, EachSubscriberGetsItsOwnDeepCopy) {
  BroadcastEventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  TranscriptSegmentsUpdated many;
  for (int i = 0; i < 50; ++i) {
    TranscriptSegment s;
    s.channel_index = {0};
    s.channel.alternatives = {{"words " + std::to_string(i), 0.9}};
    many.segments.push_back(s);
  }
  const AppEvent published = many;
  bus.publish(published);

  auto got_a = recv_one(*a);
  auto got_b = recv_one(*b);
  ASSERT_TRUE(got_a && got_b);
  // Changes a nested string and the length of one copy. Had the two shared any of this, the
  // comparison of the other with the original would fail.
  std::get<TranscriptSegmentsUpdated>(*got_a).segments[7].channel.alternatives[0].transcript = "x";
  std::get<TranscriptSegmentsUpdated>(*got_a).segments.pop_back();
  EXPECT_EQ(*got_b, published);
}

TEST(BroadcastEventBus, ClosedBusDrainsThenYieldsNothingForGood) {
  auto bus = std::make_unique<BroadcastEventBus>();
  auto sub = bus->subscribe();
  bus->publish(numbered(1));
  bus->publish(numbered(2));
  bus.reset();
  EXPECT_EQ(recv_one(*sub), AppEvent(numbered(1)));
  EXPECT_EQ(recv_one(*sub), AppEvent(numbered(2)));
  // Asked twice, because the end must be lasting and not a single signal.
  EXPECT_EQ(recv_one(*sub), std::nullopt);
  EXPECT_EQ(recv_one(*sub), std::nullopt);
}

TEST(BroadcastEventBus, ClosingWakesAWaitingSubscription) {
  auto bus = std::make_unique<BroadcastEventBus>();
  auto sub = bus->subscribe();
  boost::asio::io_context io;
  // The outer optional tells whether recv() has completed, the inner one what it returned. An
  // empty result from a closed bus can thus be told from a receive still waiting.
  std::optional<std::optional<AppEvent>> got;
  boost::asio::co_spawn(io, sub->recv(),
                        [&](std::exception_ptr, std::optional<AppEvent> e) { got = std::move(e); });
  // poll() runs what is ready and returns without blocking, so the receive is left waiting when
  // the bus is destroyed.
  io.poll();
  EXPECT_FALSE(got);
  bus.reset();
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(BroadcastEventBus, AbandonedPendingRecvConsumesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  BroadcastEventBus bus;
  auto sub = bus.subscribe();
  boost::asio::io_context io;
  boost::asio::steady_timer timer(io);
  std::optional<std::size_t> winner;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // The index follows the order of the operands: 0 for the receive, 1 for the timer.
        auto r = co_await (sub->recv() || timer.async_wait(boost::asio::use_awaitable));
        winner = r.index();
      },
      boost::asio::detached);
  io.poll();  // recv is now parked
  timer.cancel();
  io.run();
  EXPECT_EQ(winner, 1u);

  // Published after the receive was given up. The next one must still get it, so the abandoned
  // wait may not have taken a place or an event with it.
  bus.publish(numbered(7));
  EXPECT_EQ(recv_one(*sub), AppEvent(numbered(7)));
}

// A subscription that asked to be rung hears of each publish and of the bus going, and takes
// the events with try_recv(); the others still wait with recv().
TEST(BroadcastEventBus, ARungSubscriptionTakesWithTryRecvBesideAWaitingOne) {
  auto bus = std::make_unique<BroadcastEventBus>();
  auto rung_sub = bus->subscribe();
  auto waiting_sub = bus->subscribe();
  int rung = 0;
  rung_sub->ring_on_event([&] { ++rung; });
  bus->publish(numbered(1));
  // No event loop runs between the publish and this check, so the ring has to come before
  // publish() returns.
  EXPECT_EQ(rung, 1);
  EXPECT_EQ(rung_sub->try_recv(), AppEvent(numbered(1)));
  EXPECT_EQ(rung_sub->try_recv(), std::nullopt);
  EXPECT_EQ(recv_one(*waiting_sub), AppEvent(numbered(1)));
  bus.reset();
  // The second ring is the bus closing. It brings no event, so a rung reader must accept an empty
  // try_recv().
  EXPECT_EQ(rung, 2);
  EXPECT_EQ(rung_sub->try_recv(), std::nullopt);
  EXPECT_EQ(recv_one(*waiting_sub), std::nullopt);
}

}  // namespace
}  // namespace desktop::services::event_bus
