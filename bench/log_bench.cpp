// The logging facade with its file target: what one INFO call costs the caller (format, escape,
// queue) while the writer thread does the file work, and how long a record takes to be in the
// file (the write-through a crash or SIGKILL relies on).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <benchmark/benchmark.h>

#include "runtime/log.h"

namespace {

using namespace desktop;

struct TempLogFolder {
  std::filesystem::path dir;
  TempLogFolder() {
    char tmpl[] = "/tmp/log_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    (void)log::configure_logging({dir, nullptr});
  }
  ~TempLogFolder() {
    log::clear_sinks();
    std::filesystem::remove_all(dir);
  }
};

void BM_InfoCallToFile(benchmark::State& state) {
  TempLogFolder folder;
  std::uint64_t n = 0;
  for (auto _ : state)
    log::info("desktop_lib::audio::manager::worker", "⚠️ prolonged silence {}", ++n);
  log::flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoCallToFile)->Threads(1)->Threads(2);

// From the call until the line is on disk: one record, then wait for its flush.
void BM_InfoLineReachesTheFile(benchmark::State& state) {
  TempLogFolder folder;
  for (auto _ : state) {
    log::info("desktop_lib", "one line");
    log::flush();
  }
}
BENCHMARK(BM_InfoLineReachesTheFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
