// Audio through the WebSocket speech client to the fake speech server over loopback: 640-byte
// chunks (10 ms of two-channel audio each). The "realtime" counter is seconds of audio per
// second; the target is at least 50. "allocs_per_chunk": allocations in all threads per chunk sent,
// the client's and the fake server's together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "allocation_counter.h"
#include "fakes/fake_speech_server.h"
#include "platform/linux/beast_speech_client.h"
#include "runtime/runtime.h"

namespace {

using namespace desktop;
using namespace std::chrono_literals;

constexpr std::size_t kChunksPerRound = 1000;  // 10 s of audio

boost::asio::awaitable<std::optional<platform::SpeechOpen>> open(
    std::shared_ptr<platform::SpeechClient> client, platform::SpeechAudioSource audio) {
  platform::NovaSession session;
  auto opening = client->open(session, std::move(audio));
  co_return co_await std::move(opening);
}

void BM_ChunksOverLoopback(benchmark::State& state) {
  fakes::FakeSpeechServer server;
  if (!server.start()) return state.SkipWithError("cannot listen");
  runtime::Runtime rt(runtime::RuntimeOptions{.name = "speech-bench", .threads = 2});
  auto builder =
      platform::linux::make_beast_speech_client_builder(std::make_shared<runtime::SystemClock>());
  auto client = builder->build(server.base_url("/"), std::nullopt);
  if (!client) return state.SkipWithError("cannot build the client");
  auto [tx, rx] = runtime::channel<platform::SpeechChunk>(6000);
  auto opened = rt.block_on(open(*client, std::move(rx)), 10s);
  if (!opened.ok() || !(*opened)->ok()) return state.SkipWithError("cannot open");
  auto connection = std::move(**opened).value();

  const platform::SpeechChunk chunk(640, 0x5a);
  std::size_t sent = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::g_allocations.load();
    for (std::size_t i = 0; i < kChunksPerRound; ++i) {
      while (!tx.try_send(chunk).ok()) std::this_thread::yield();
    }
    sent += kChunksPerRound;
    if (!server.wait_for_messages(0, sent, 60s)) return state.SkipWithError("chunks missing");
    allocations += bench::g_allocations.load() - before;
  }
  state.counters["allocs_per_chunk"] = double(allocations) / double(std::max<std::size_t>(sent, 1));
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * chunk.size()));
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(sent) / 100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunksOverLoopback)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
