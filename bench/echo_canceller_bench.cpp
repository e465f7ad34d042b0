// The echo canceller per 1024-sample chunk (64 ms of audio at 16 kHz) on speech-like input with
// an echo, with the allocations per call in the steady state. And the echo matrix: the test
// meeting over echo paths of several delays and levels, through a room or direct, with the near
// speaker's double talk at several offsets; for each, the echo removed (ERLE) and the near speech
// lost in double talk, as a table (goals: ERLE at least 30 dB, loss at most 3 dB in every cell).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "audio/manager/echo_canceller.h"
#include "fakes/meeting_fixture.h"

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
  std::vector<float> out(kChunk);  // as the processor answers into its own buffer
  auto next = [&] {
    canceller->process_into(std::span(s.mic).subspan(at, kChunk),
                            std::span(s.reference).subspan(at, kChunk), out);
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

// As the processor feeds it: 1024-sample pairs, the answer put back on the microphone's
// timeline (the canceller runs one frame late).
std::vector<float> cancel_meeting(const testing::MeetingFixture& m) {
  auto canceller = make_echo_canceller(16000);
  std::vector<float> out(m.mic.size());
  for (std::size_t at = 0; at < m.mic.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, m.mic.size() - at);
    canceller->process_into(std::span(m.mic).subspan(at, n), std::span(m.reference).subspan(at, n),
                            std::span(out).subspan(at, n));
  }
  out.erase(out.begin(), out.begin() + testing::kMeetingFrame);
  return out;
}

void BM_EchoMatrix(benchmark::State& state) {
  if (!testing::make_meeting().ok()) return state.SkipWithError("espeak-ng or sox is missing");
  struct Offsets {
    const char* name;
    std::array<double, 2> at;
  };
  const double delays[] = {50, 150, 300};
  const double levels[] = {-4, -8, -14};
  const Offsets offsets[] = {{"3+10s", {3, 10}}, {"6+14s", {6, 14}}, {"9+17s", {9, 17}}};
  for (auto _ : state) {
    double worst_erle = 1e9, worst_loss = -1e9;
    int failing = 0, cells = 0;
    std::printf("%-7s %6s %8s %7s %9s %9s %12s\n", "path", "delay", "level", "talk", "ERLE dB",
                "loss dB", "ERLE@-60dB");
    for (const bool direct : {false, true}) {
      for (const double delay : delays) {
        for (const double level : levels) {
          for (const auto& o : offsets) {
            testing::MeetingOptions options{.echo_delay_ms = delay};
            if (direct) {
              options.direct_echo_db = level;
            } else {
              options.room_echo_db = level;
            }
            options.double_talk_at_secs = o.at;
            // The cell is judged over a quiet microphone: with the usual -60 dBFS of noise an
            // echo at -14 dB (about -32 dBFS) leaves no room to show 30 dB. The noisy figure is
            // printed beside it.
            options.noise_db = -80.0;
            const auto m = testing::make_meeting(options);
            const auto out = cancel_meeting(m);
            const double erle = testing::erle_db(m, out);
            const double loss = testing::near_speech_loss_db(m, out);
            options.noise_db = -60.0;
            const auto noisy = testing::make_meeting(options);
            const double noisy_erle = testing::erle_db(noisy, cancel_meeting(noisy));
            const bool fails = erle < 30.0 || loss > 3.0;
            std::printf("%-7s %4.0fms %6.0fdB %7s %9.1f %9.1f %12.1f%s\n",
                        direct ? "direct" : "room", delay, level, o.name, erle, loss, noisy_erle,
                        fails ? "  <-" : "");
            worst_erle = std::min(worst_erle, erle);
            worst_loss = std::max(worst_loss, loss);
            failing += fails ? 1 : 0;
            ++cells;
          }
        }
      }
    }
    state.counters["cells"] = cells;
    state.counters["cells_failing"] = failing;
    state.counters["worst_erle_db"] = worst_erle;
    state.counters["worst_loss_db"] = worst_loss;
  }
}

BENCHMARK(BM_EchoMatrix)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace desktop::audio::manager

BENCHMARK_MAIN();
