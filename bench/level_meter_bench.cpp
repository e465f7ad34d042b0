// LevelMeter::process on a 1024-sample chunk (64 ms of 16 kHz audio), with its allocations.
#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "audio/level_meter.h"

#include <cmath>
#include <vector>

namespace desktop::audio {
namespace {

void BM_LevelMeterProcess1024(benchmark::State& state) {
  std::vector<float> chunk(LevelMeter::kFrameLength);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = 0.1f * std::sin(2.0f * 3.1415927f * 440.0f * float(i) / 16000.0f);
  LevelMeter meter;
  // Read after the chunk and the meter are built, so their own allocations stay out of the figure.
  // Whatever the meter allocates on its first call is still counted and gets spread over all
  // iterations.
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(meter.process(chunk));
  state.counters["allocs_per_call"] =
      benchmark::Counter(double(bench::g_allocations.load() - before) / double(state.iterations()));
}

BENCHMARK(BM_LevelMeterProcess1024);

}  // namespace
}  // namespace desktop::audio

BENCHMARK_MAIN();
