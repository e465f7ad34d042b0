// The broadcast channel alone: values per second through a 256-slot ring to four receivers,
// waiting in recv() or polling with try_recv().
#include <benchmark/benchmark.h>

#include "fanout.h"
#include "runtime/broadcast.h"

namespace {

using desktop::bench::Fanout;
using desktop::runtime::broadcast;
using desktop::runtime::BroadcastSender;

constexpr std::size_t kCapacity = 256;
// 128 values, half the ring. Each burst is received in full before the next one starts, so a
// receiver is never more than 128 behind and is not overrun.
constexpr std::uint64_t kBurst = kCapacity / 2;

void BM_BroadcastRecv(benchmark::State& state) {
  // Held in an optional so that the sender can be destroyed before the join below. The receiver
  // made with the channel is dropped at once, leaving just the four subscribed here.
  std::optional<BroadcastSender<std::uint64_t>> tx(broadcast<std::uint64_t>(kCapacity).first);
  Fanout fanout;
  for (int i = 0; i < desktop::bench::kSubscribers; ++i)
    fanout.spawn(
        [rx = std::make_shared<desktop::runtime::BroadcastReceiver<std::uint64_t>>(
             tx->subscribe())](auto& received, auto& lost) -> boost::asio::awaitable<void> {
          for (;;) {
            auto r = co_await rx->recv();
            if (r.closed()) co_return;
            // Adding the number missed keeps received plus lost equal to four times the values
            // sent. Without it wait_for would spin forever after a lag.
            if (auto* lag = r.lagged())
              lost += lag->missed;
            else
              received.fetch_add(1, std::memory_order_release);
          }
        });
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kBurst; ++i) tx->send(sent + i);
    sent += kBurst;
    fanout.wait_for(sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["lost"] = static_cast<double>(fanout.lost());
  // Destroying the sender closes the channel and ends the receive loops; join() before this would
  // wait forever.
  tx.reset();
  fanout.join();
}

// Single-threaded baseline: send a burst, then each receiver drains it without waiting.
void BM_BroadcastTryRecv(benchmark::State& state) {
  auto [tx, first] = broadcast<std::uint64_t>(kCapacity);
  std::vector<desktop::runtime::BroadcastReceiver<std::uint64_t>> receivers;
  receivers.push_back(std::move(first));
  // Starts at 1 because the channel's own first receiver is already in the list.
  for (int i = 1; i < desktop::bench::kSubscribers; ++i) receivers.push_back(tx.subscribe());
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kBurst; ++i) tx.send(sent + i);
    sent += kBurst;
    for (auto& rx : receivers)
      while (auto r = rx.try_recv()) benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

}  // namespace

// The receiving happens on the pool's threads, so wall time is the measure.
BENCHMARK(BM_BroadcastRecv)->UseRealTime();
BENCHMARK(BM_BroadcastTryRecv);
BENCHMARK_MAIN();
