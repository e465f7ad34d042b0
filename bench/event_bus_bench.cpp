// Event bus with the four subscribers the program has: throughput of publish-to-receive and the
// latency from one publish until all four subscribers hold their copy.
#include <chrono>
#include <benchmark/benchmark.h>

#include "fanout.h"
#include "services/event_bus/broadcast_event_bus.h"

using desktop::records::AppEvent;
using desktop::records::AudioLevels;
using desktop::records::EventsMissed;
using desktop::records::TranscriptionSegment;
using desktop::records::TranscriptSegment;

namespace {

using namespace desktop::services::event_bus;
using desktop::bench::Fanout;

// A bus with its four receive loops running. Each subscription is made in the constructor before
// its loop is spawned, so an event published right after construction reaches all four.
struct BusWithSubscribers {
  std::unique_ptr<BroadcastEventBus> bus = std::make_unique<BroadcastEventBus>();
  Fanout fanout;

  BusWithSubscribers() {
    for (int i = 0; i < desktop::bench::kSubscribers; ++i)
      fanout.spawn([sub = std::shared_ptr<EventSubscription>(bus->subscribe())](
                       auto& received, auto& lost) -> boost::asio::awaitable<void> {
        while (auto event = co_await sub->recv()) {
          // A missed-events report stands for `count` events. Adding them to `lost` keeps the
          // total that wait_for compares complete even after a lag.
          if (std::holds_alternative<EventsMissed>(*event))
            lost += std::get<EventsMissed>(*event).count;
          else
            received.fetch_add(1, std::memory_order_release);
        }
      });
  }
  ~BusWithSubscribers() {
    // join() returns only when the loops have ended, so the bus has to go first.
    bus.reset();  // closes the bus; the subscribers end
    fanout.join();
  }
};

AppEvent levels() {
  return AudioLevels{{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, std::nullopt};
}
// The heavier payload: strings and nested lists, built anew for each publish.
AppEvent segment_event() {
  TranscriptSegment s;
  s.channel_index = {0};
  s.duration = 1.5;
  s.start = 1765771200.25;
  s.is_final = true;
  s.channel.alternatives = {{"a sentence of about the usual length for one result", 0.97}};
  s.request_id = "deepgram-sdk-streaming";
  return TranscriptionSegment{s};
}

// Publishes in bursts of half the bus capacity so that nobody lags.
void throughput(benchmark::State& state, AppEvent (*make)()) {
  BusWithSubscribers setup;
  constexpr std::uint64_t kBurst = BroadcastEventBus::kCapacity / 2;
  std::uint64_t published = 0;
  for (auto _ : state) {
    // make() runs inside the timed loop, so building the event is part of the cost.
    for (std::uint64_t i = 0; i < kBurst; ++i) setup.bus->publish(make());
    // A running total, because the Fanout counters are not reset between iterations.
    published += kBurst;
    setup.fanout.wait_for(published);
  }
  // Counts events published, not deliveries: one event received by all four is one item.
  state.SetItemsProcessed(static_cast<std::int64_t>(published));
  state.counters["lost"] = static_cast<double>(setup.fanout.lost());
}

void BM_PublishToReceive_AudioLevels(benchmark::State& state) {
  throughput(state, levels);
}
void BM_PublishToReceive_Segment(benchmark::State& state) {
  throughput(state, segment_event);
}

void BM_PublishToAllFourLatency(benchmark::State& state) {
  BusWithSubscribers setup;
  std::uint64_t published = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    setup.bus->publish(levels());
    // Only one event is in flight at a time. After the third publish, for example, this waits for
    // a total of 12 receipts, so the time runs until the slowest subscriber has it.
    setup.fanout.wait_for(++published);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

}  // namespace

BENCHMARK(BM_PublishToReceive_AudioLevels)->UseRealTime();
BENCHMARK(BM_PublishToReceive_Segment)->UseRealTime();
// Reports the times handed to SetIterationTime, in seconds, which include building the event.
BENCHMARK(BM_PublishToAllFourLatency)->UseManualTime();
BENCHMARK_MAIN();
