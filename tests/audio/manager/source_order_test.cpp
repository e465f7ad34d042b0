/*
 * Checks how a lane picks its next source among microphone chunks, system chunks, the tick, a
 * deadline and bus events. order_sources lists the wanted sources and turns the list each round so
 * that none keeps the first place; take_ready walks through them and names one that is ready;
 * listen tells whether a queue has just come back into use. Times are passed in as values, so
 * nothing here sleeps or parks.
 */
#include "audio/manager/source_order.h"

#include <gtest/gtest.h>

#include <vector>

#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager {
namespace {

namespace bus = services::event_bus;
using namespace std::chrono_literals;

// The output array has room for all four sources, but just the first n entries are filled, so the
// rest is cut off before comparing.
std::vector<Source> order(Wanted w, std::uint64_t round) {
  std::array<Source, 4> out{};
  const std::size_t n = order_sources(w, round, out);
  return {out.begin(), out.begin() + std::ptrdiff_t(n)};
}

TEST(SourceOrder, ListsWhatTheLaneWantsAndTurnsEachRound) {
  using enum Source;
  struct Case {
    const char* name;
    Wanted wanted;
    std::uint64_t round;
    std::vector<Source> expected;
  };
  // The expected lists fit a left turn by the round modulo the list's length. In the last row
  // three sources are wanted, so round 4 starts at index 1 and Sys, Tick, Deadline becomes Tick,
  // Deadline, Sys.
  const Case cases[] = {
      {"flowing", {}, 0, {Mic, Tick}},
      {"flowing, next round", {}, 1, {Tick, Mic}},
      {"not flowing: system chunks as they come", {false, true}, 2, {Tick, Mic, Sys}},
      {"holding: no microphone, its deadline", {true, false}, 0, {Sys, Tick, Deadline}},
      {"holding, not flowing", {true, true}, 4, {Tick, Deadline, Sys}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order(c.wanted, c.round), c.expected);
  }
}

// A subscription with one event waiting, or none.
class OneEvent final : public bus::EventSubscription {
 public:
  std::optional<records::AppEvent> event;
  std::optional<records::AppEvent> try_recv() override {
    // The exchange empties the slot, so an event is handed out once and a test must set it again
    // for another round.
    return std::exchange(event, std::nullopt);
  }
  boost::asio::awaitable<std::optional<records::AppEvent>> recv() override { co_return try_recv(); }
  void ring_on_event(std::function<void()>,
                     std::function<bool(const records::AppEvent&)>) override {}
};

struct Order : ::testing::Test {
  ChunkQueue mic = make_chunk_queue(8, 1024), sys = make_chunk_queue(8, 1024);
  SourceOrder sources{mic.rx, sys.rx};
  OneEvent bus_events;
  runtime::Clock::time_point now{};
  // Gives nullopt both when nothing is ready and when a bus event was taken. Tests using it leave
  // bus_events empty, so there it means that no source was ready.
  std::optional<Source> take(Wanted w, std::uint64_t round, runtime::Clock::time_point tick,
                             runtime::Clock::time_point deadline) {
    auto woken = sources.take_ready(w, round, now, tick, deadline, bus_events);
    if (!woken) return std::nullopt;
    if (woken->event) return std::nullopt;
    return woken->source;
  }
};

TEST_F(Order, TheBusGoesFirstOnEvenRoundsAndLastOnOddOnes) {
  const AudioChunk chunk(1024, 0.1f);
  ASSERT_TRUE(mic.tx->try_send(chunk).ok());
  bus_events.event = records::StopCapture{};
  auto woken = sources.take_ready({}, 0, now, now + 1s, {}, bus_events);
  ASSERT_TRUE(woken && woken->event);
  bus_events.event = records::StopCapture{};
  woken = sources.take_ready({}, 1, now, now + 1s, {}, bus_events);
  // On the odd round the waiting chunk wins and the event stays in its slot, to be found by the
  // last call.
  ASSERT_TRUE(woken && !woken->event);
  EXPECT_EQ(woken->source, Source::Mic);
  // take_ready names the source but leaves the chunk in its queue. Without this receive the
  // microphone would win the next odd round again.
  EXPECT_TRUE(mic.rx.try_recv().has_value());
  woken = sources.take_ready({}, 1, now, now + 1s, {}, bus_events);
  ASSERT_TRUE(woken && woken->event);
}

TEST_F(Order, ASourceIsReadyByItsOwnMeasure) {
  EXPECT_EQ(take({}, 0, now + 1s, {}), std::nullopt);
  // A time equal to now counts as reached, for the tick as well as for the deadline below.
  EXPECT_EQ(take({}, 0, now, {}), Source::Tick);
  // The deadline counts only while a chunk is held.
  EXPECT_EQ(take({}, 0, now + 1s, now), std::nullopt);
  EXPECT_EQ(take({true, false}, 0, now + 1s, now), Source::Deadline);
  // A system chunk counts only while listened to.
  const AudioChunk chunk(1024, 0.1f);
  ASSERT_TRUE(sys.tx->try_send(chunk).ok());
  EXPECT_EQ(take({}, 0, now + 1s, {}), std::nullopt);
  // The chunk passed over by the previous call is still queued and is found as soon as system
  // audio is listened to.
  EXPECT_EQ(take({false, true}, 0, now + 1s, {}), Source::Sys);
}

// listen answers true when a queue goes from quiet to listened to, and false when nothing changes
// or a queue merely goes quiet. Both queues start out listened to. In the last call the system
// queue goes quiet while the microphone returns, and the return alone decides the answer.
TEST_F(Order, ListeningAnewAsksForAnotherLookBeforeThePark) {
  EXPECT_FALSE(sources.listen({}));            // the system queue goes quiet
  EXPECT_TRUE(sources.listen({false, true}));  // listened to again: a chunk may have rung nobody
  EXPECT_FALSE(sources.listen({false, true}));
  EXPECT_FALSE(sources.listen({true, false}));  // the microphone queue goes quiet
  EXPECT_TRUE(sources.listen({}));
}

}  // namespace
}  // namespace desktop::audio::manager
