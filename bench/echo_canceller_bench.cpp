// The echo canceller per 1024-sample chunk (64 ms of audio at 16 kHz) on speech-like input with
// an echo, with the allocations per call in the steady state.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "audio/manager/echo_canceller.h"

namespace desktop::audio::manager {
namespace {

constexpr std::size_t kChunk = 1024;

// Noise bursts shaped like syllables, and their echo 60 ms later at a third of the level.
struct Signals {
  std::vector<float> reference, mic;
  explicit Signals(std::size_t n) : reference(n), mic(n) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (std::size_t i = 0; i < n; ++i) {
      const float envelope = float(0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * double(i) / 16000.0));
      reference[i] = envelope * noise(rng);
    }
    for (std::size_t i = 960; i < n; ++i) mic[i] = 0.33f * reference[i - 960] + 0.001f * noise(rng);
  }
};

void BM_EchoCancellerChunk(benchmark::State& state) {
  const Signals s(16000 * 20);
  auto canceller = make_echo_canceller(16000);
  std::size_t at = 0;
  auto next = [&] {
    auto out = canceller->process(std::span(s.mic).subspan(at, kChunk),
                                  std::span(s.reference).subspan(at, kChunk));
    benchmark::DoNotOptimize(out.data());
    at = at + 2 * kChunk > s.mic.size() ? 0 : at + kChunk;
  };
  for (int i = 0; i < 64; ++i) next();  // adapted, rings at their steady size
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) next();
  state.counters["allocs_per_chunk"] =
      benchmark::Counter(double(bench::g_allocations.load() - before) / double(state.iterations()));
  // 64 ms of audio per chunk: the share of one core's real time.
  state.counters["real_time_share"] =
      benchmark::Counter(double(state.iterations()) * 0.064,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_EchoCancellerChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace desktop::audio::manager

BENCHMARK_MAIN();
