// The echo rule, which runs under the segment manager's three locks for each microphone segment,
// and the body of a POST after a 404, which carries the whole transcript so far.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "services/transcript_repo/segment_manager.h"
#include "records/transcript_segment.h"

namespace {

using desktop::records::TranscriptPayload;
using desktop::records::TranscriptSegment;
using desktop::services::transcript_repo::echo_similarity;

const char* const kWords[] = {"we",    "should", "ship",   "it",    "today", "thanks",
                              "every", "one",    "see",    "you",   "on",    "Monday,",
                              "the",   "budget", "review", "don't", "move",  "forward."};

// A text of `words` words, and its echo with every seventh word changed.
std::pair<std::string, std::string> echo_pair(std::size_t words) {
  std::string system, mic;
  for (std::size_t i = 0; i < words; ++i) {
    const char* word = kWords[(i * 7 + i / 3) % std::size(kWords)];
    system += word;
    mic += i % 7 == 3 ? "uh" : word;
    system += ' ';
    mic += ' ';
  }
  return {system, mic};
}

void BM_EchoSimilarity(benchmark::State& state) {
  auto [system, mic] = echo_pair(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(echo_similarity(system, mic));
  state.counters["words"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_EchoSimilarity)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SerializeTranscriptPayload(benchmark::State& state) {
  TranscriptPayload payload;
  auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < n; ++i) {
    TranscriptSegment s;
    s.channel_index = {static_cast<std::uint32_t>(i % 2), 2};
    s.duration = 2.75;
    s.start = 1700000000.125 + static_cast<double>(i);
    s.is_final = true;
    s.speech_final = i % 3 == 0;
    s.channel.alternatives = {{echo_pair(12).first, 0.9731}};
    s.request_id = "5f0c1d2e-request";
    payload.segments.push_back(std::move(s));
  }
  payload.total_segments = n;
  payload.last_updated = "2026-01-01T00:00:00.000Z";
  // As a POST after a 404 builds it: a copy of everything saved, then the text.
  for (auto _ : state) {
    TranscriptPayload body{payload.segments, payload.total_segments, payload.last_updated};
    benchmark::DoNotOptimize(desktop::records::serialize_transcript_payload(body));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SerializeTranscriptPayload)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
