// AudioTape::record_frame of a 1024-sample frame, with the allocations of the calling thread. The
// tape's cap is 0, so its writer stops at the first frame and only hands slots back: what is
// measured is the hand-off, not the disk. Every 64 frames the clock stops until the writer has
// taken them, as it does between real 64 ms chunks, so the frames are copied and not dropped.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "allocation_counter.h"
#include "audio/tape.h"

namespace desktop::audio {
namespace {

namespace fs = std::filesystem;

void BM_TapeRecordFrame1024(benchmark::State& state) {
  const auto root = fs::temp_directory_path() / fmt::format("kestrum-tape-bench-{}", ::getpid());
  std::atomic<std::uint64_t> taken{0};
  auto tape = AudioTape::open(
      {.parent = root, .max_bytes = 0, .before_write = [&](std::uint64_t) { ++taken; }});
  if (!tape) {
    state.SkipWithError("the tape did not open");
    return;
  }
  const std::vector<float> mic(1024, 0.25f), reference(1024, 0.5f), processed(1024, 0.125f);
  const TapeFrameMeta meta{.mic_len = 1024,
                           .sys_len_raw = 1024,
                           .session = 1,
                           .filter_gen = 0,
                           .aec_active = true,
                           .padded = false,
                           .truncated = false};
  const std::uint64_t before = bench::t_allocations;
  std::uint64_t handed = 0;
  for (auto _ : state) {
    tape->record_frame(mic, reference, processed, meta);
    if (++handed % 64 != 0) continue;
    state.PauseTiming();
    while (taken.load() < handed) std::this_thread::yield();
    state.ResumeTiming();
  }
  const std::uint64_t allocations = bench::t_allocations - before;

  const auto dir = root / tape->dir().filename();
  tape.reset();
  std::ifstream in(dir / "meta.json");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto at = text.find("\"drops\":");
  const double drops = at == std::string::npos ? -1 : std::stod(text.substr(at + 8));
  fs::remove_all(root);

  state.counters["allocs_per_call"] =
      benchmark::Counter(double(allocations) / double(state.iterations()));
  state.counters["drop_share"] = benchmark::Counter(drops / double(state.iterations()));
}

BENCHMARK(BM_TapeRecordFrame1024);

}  // namespace
}  // namespace desktop::audio

BENCHMARK_MAIN();
