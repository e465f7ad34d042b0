// Microphone data callback per 10 ms device block at 48 kHz stereo: convert, de-interleave,
// down-mix and resample to 16 kHz, with the allocations per callback in the steady state.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "audio/manager/microphone/callback.h"
#include "runtime/channel.h"
#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager::microphone {
namespace {

class NullBus : public services::event_bus::EventBus {
 public:
  bool publish(services::event_bus::AppEvent) override { return false; }
  std::unique_ptr<services::event_bus::EventSubscription> subscribe() override { return nullptr; }
};

// Consumes chunks without keeping them: the callback's own cost.
class DiscardingSender : public ChunkSender {
 public:
  Result<void, ChunkSendError> try_send(std::span<const float> frames) override {
    benchmark::DoNotOptimize(frames.data());
    return {};
  }
};

template <class Sample>
std::vector<Sample> stereo_block() {
  std::vector<Sample> block(2 * 480);
  for (std::size_t i = 0; i < 480; ++i) {
    const double v = 0.3 * std::sin(2 * 3.14159265 * 440.0 * double(i) / 48000.0);
    if constexpr (std::is_same_v<Sample, float>) {
      block[2 * i] = block[2 * i + 1] = float(v);
    } else {
      block[2 * i] = block[2 * i + 1] = Sample(v * 32767);
    }
  }
  return block;
}

template <class Sample>
void run(benchmark::State& state, ChunkSenderPtr sender) {
  auto active = std::make_shared<std::atomic<bool>>(true);
  MicCallback callback(std::make_shared<NullBus>(), std::move(sender), active, 2,
                       FftResampler::create(48000, 16000, 1024).value());
  const auto block = stereo_block<Sample>();
  for (int i = 0; i < 64; ++i) callback(std::span<const Sample>(block));  // reach steady state
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) callback(std::span<const Sample>(block));
  const std::uint64_t allocations = bench::g_allocations.load() - before;
  state.counters["allocs_per_callback"] =
      benchmark::Counter(double(allocations) / double(state.iterations()));
}

void BM_MicCallbackF32(benchmark::State& state) {
  run<float>(state, std::make_shared<DiscardingSender>());
}
void BM_MicCallbackI16(benchmark::State& state) {
  run<std::int16_t>(state, std::make_shared<DiscardingSender>());
}

// With the chunk queue of the worker: one owned AudioChunk per resampler pass (one in 6.4
// callbacks of 480 frames) is the only allocation.
void BM_MicCallbackIntoQueue(benchmark::State& state) {
  auto [tx, rx] = runtime::channel<AudioChunk>(kChunkQueueCapacity);
  auto sender = make_chunk_sender(std::move(tx));
  auto active = std::make_shared<std::atomic<bool>>(true);
  MicCallback callback(std::make_shared<NullBus>(), sender, active, 2,
                       FftResampler::create(48000, 16000, 1024).value());
  const auto block = stereo_block<float>();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::g_allocations.load();
    callback(std::span<const float>(block));
    allocations += bench::g_allocations.load() - before;
    state.PauseTiming();
    while (rx.try_recv()) {
    }
    state.ResumeTiming();
  }
  state.counters["allocs_per_callback"] =
      benchmark::Counter(double(allocations) / double(state.iterations()));
}

BENCHMARK(BM_MicCallbackF32);
BENCHMARK(BM_MicCallbackI16);
BENCHMARK(BM_MicCallbackIntoQueue);

}  // namespace
}  // namespace desktop::audio::manager::microphone

BENCHMARK_MAIN();
