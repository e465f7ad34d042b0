// The kept file's cost to a meeting: finals per second the journal takes while it writes them
// through, what one final adds to the repository's intake, and the bytes written per final at
// the start of a meeting and two hours in (after ~1400 saves, each compacting the file).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "records/transcript_segment.h"
#include "services/transcript_repo/kept_transcripts.h"

namespace {

namespace fs = std::filesystem;
using desktop::records::TranscriptSegment;
using desktop::services::transcript_repo::KeptJournal;
using desktop::services::transcript_repo::KeptTranscripts;

TranscriptSegment line(std::size_t i) {
  TranscriptSegment s;
  s.channel_index = {static_cast<std::uint32_t>(i % 2), 2};
  s.duration = 3.25;
  s.start = 1765900000.0 + static_cast<double>(i) * 4.0;
  s.is_final = s.speech_final = true;
  s.channel.alternatives = {
      {"we should ship the budget review today and move forward " + std::to_string(i), 0.93}};
  return s;
}

fs::path bench_dir() {
  return fs::temp_directory_path() / ("kept-bench-" + std::to_string(::getpid()));
}

std::uint64_t bytes_written() {
  // What this process has written, from the kernel's own count.
  FILE* io = std::fopen("/proc/self/io", "r");
  if (!io) return 0;
  char key[64];
  unsigned long long value = 0, out = 0;
  while (std::fscanf(io, "%63s %llu", key, &value) == 2)
    if (std::string(key) == "wchar:") out = value;
  std::fclose(io);
  return out;
}

// Finals added and written through in bursts of five, as a save every five finals would.
void BM_JournalFinalsWrittenThrough(benchmark::State& state) {
  fs::remove_all(bench_dir());
  KeptTranscripts store(bench_dir());
  auto journal = store.open("bench");
  std::size_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 5; ++k) journal->add(line(i++));
    if (!journal->sync()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  journal->close();
  fs::remove_all(bench_dir());
}
BENCHMARK(BM_JournalFinalsWrittenThrough)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What add() costs the caller: the write itself happens on the store's thread.
void BM_JournalAddLatency(benchmark::State& state) {
  fs::remove_all(bench_dir());
  KeptTranscripts store(bench_dir());
  auto journal = store.open("bench");
  std::size_t i = 0;
  const auto segment = line(0);
  for (auto _ : state) journal->add(segment), ++i;
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  journal->close();
  fs::remove_all(bench_dir());
}
BENCHMARK(BM_JournalAddLatency)->Unit(benchmark::kNanosecond);

// Bytes written per final after `range(0)` saves of five: flat when the compaction keeps the
// file to what is pending. 1440 saves of five is two hours at one final every second.
void BM_JournalBytesPerFinal(benchmark::State& state) {
  fs::remove_all(bench_dir());
  KeptTranscripts store(bench_dir());
  auto journal = store.open("bench");
  std::size_t i = 0;
  auto save_round = [&] {
    std::vector<TranscriptSegment> batch;
    for (int k = 0; k < 5; ++k) {
      batch.push_back(line(i++));
      journal->add(batch.back());
    }
    (void)journal->sync();
    journal->settle(batch, false, {});
    (void)journal->sync();
  };
  for (std::int64_t r = 0; r < state.range(0); ++r) save_round();
  std::uint64_t written = 0, finals = 0;
  for (auto _ : state) {
    const auto before = bytes_written();
    save_round();
    written += bytes_written() - before;
    finals += 5;
  }
  state.counters["bytes_per_final"] = static_cast<double>(written) / static_cast<double>(finals);
  journal->close();
  fs::remove_all(bench_dir());
}
BENCHMARK(BM_JournalBytesPerFinal)->Arg(0)->Arg(1440)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
