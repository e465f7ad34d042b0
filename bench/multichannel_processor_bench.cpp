// One processor round per 1024-sample microphone chunk with its system chunk: the real echo
// canceller, both meters, the statistics, the interleave and a send that only counts. Reports
// the 99th percentile of a round against the 64 ms chunk period, the allocations per round and
// how the resident memory moved over 30 simulated minutes. The rounds in which a timer is due
// (every 5 s the processor's tick, and the output route's recheck on a blocking thread) are
// counted apart: allocations per round are those of the chunks' path, allocations per timer round
// those of the timers (the test clock's sleeps allocate, the system clock's do not) and of the
// work they start.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "audio/capture_controller.h"
#include "audio/chunk_queue.h"
#include "audio/manager/multichannel_processor.h"
#include "platform/fake/fake_audio_device.h"
#include "runtime/runtime.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "services/transcription/transcription_service.h"

using desktop::records::CaptureState;

namespace desktop::audio::manager {
namespace {

namespace tx = services::transcription;

class CountingClient final : public tx::TranscriptionService {
 public:
  boost::asio::awaitable<tx::TranscriptionResult> start(tx::TranscriptionConfig) override {
    co_return tx::TranscriptionResult{};
  }
  boost::asio::awaitable<tx::TranscriptionResult> stop() override {
    co_return tx::TranscriptionResult{};
  }
  tx::TranscriptionResult send_audio(std::span<const float> samples) override {
    benchmark::DoNotOptimize(samples.data());
    ++sent;
    return {};
  }
  bool is_running() const override { return true; }
  std::optional<tx::TranscriptionConfig> stored_config() const override { return std::nullopt; }
  std::uint64_t sent = 0;
};

std::size_t resident_kb() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * std::size_t(sysconf(_SC_PAGESIZE)) / 1024;
}

void BM_ProcessorRound(benchmark::State& state) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt({.name = "bench", .threads = 0});
  clock->settle_with(rt.context());
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  host->add_output({.endpoint = "spk", .name = "Built-in Speakers"});
  host->set_default_output("spk");
  auto client = std::make_shared<CountingClient>();
  auto capture = std::make_shared<CaptureState>();
  capture->lock()->is_transcriber = true;
  auto [mic_tx, mic_rx] = make_chunk_queue();
  auto [sys_tx, sys_rx] = make_chunk_queue();
  ProcessorSetup setup;
  setup.host = host;
  setup.clock = clock;
  setup.tape = [] { return nullptr; };
  auto task = spawn_multichannel_processor(
      rt, std::move(mic_rx), std::move(sys_rx), client,
      std::make_shared<services::event_bus::BroadcastEventBus>(), capture, std::move(setup));

  // Speech-like bursts and their echo 60 ms later.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> far(16000 * 20), mic(far.size());
  for (std::size_t i = 0; i < far.size(); ++i) {
    far[i] = float(0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * double(i) / 16000.0)) * noise(rng);
    if (i >= 960) mic[i] = 0.3f * far[i - 960];
  }
  std::size_t at = 0;
  std::uint64_t allocations = 0, timer_allocations = 0, timer_rounds = 0;
  std::size_t asleep = 0;  // the timers' sleepers between their rounds
  auto round = [&] {
    // Asked before the count starts: the answer is a vector.
    const bool timers = [&] {
      const auto left = clock->time_left();
      return !left.empty() && left.front() <= std::chrono::milliseconds(64);
    }();
    const std::uint64_t before = bench::g_allocations.load();
    (void)sys_tx->try_send(std::span(far).subspan(at, 1024));
    (void)mic_tx->try_send(std::span(mic).subspan(at, 1024));
    const auto target = client->sent + 1;
    while (client->sent < target) rt.poll();
    clock->advance(std::chrono::milliseconds(64));
    const auto worked = std::chrono::steady_clock::now();
    // The route's recheck ends on a blocking thread: its round lasts until the watcher sleeps
    // again and nothing more comes back from there.
    while (timers) {
      rt.context().restart();
      if (rt.context().run_one_for(std::chrono::milliseconds(5)) == 0 &&
          clock->sleepers() >= asleep)
        break;
    }
    (timers ? timer_allocations : allocations) += bench::g_allocations.load() - before;
    timer_rounds += timers ? 1 : 0;
    at = at + 2048 > far.size() ? 0 : at + 1024;
    return worked;
  };
  for (int i = 0; i < 64; ++i) round();
  asleep = clock->sleepers();

  constexpr std::size_t kThirtyMinutes = 30 * 60 * 16000 / 1024;
  const std::size_t rss_before = resident_kb();
  std::vector<double> micros;
  micros.reserve(kThirtyMinutes);
  allocations = timer_allocations = timer_rounds = 0;
  for (auto _ : state) {
    micros.clear();
    for (std::size_t i = 0; i < kThirtyMinutes; ++i) {
      const auto t = std::chrono::steady_clock::now();
      const auto worked = round();
      micros.push_back(std::chrono::duration<double, std::micro>(worked - t).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  const double p99 = micros[micros.size() * 99 / 100];
  state.counters["p99_us"] = p99;
  state.counters["p99_share_of_period"] = p99 / 64000.0;
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["allocs_per_round"] =
      double(allocations) / double(state.iterations() * kThirtyMinutes - timer_rounds);
  state.counters["allocs_per_timer_round"] =
      double(timer_allocations) / double(std::max<std::uint64_t>(timer_rounds, 1));
  state.counters["timer_rounds"] = double(timer_rounds);
  state.counters["rss_growth_kb"] = double(resident_kb()) - double(rss_before);
  mic_tx.reset();
  for (;;) {
    auto r = task.wait_for(std::chrono::nanoseconds(0));
    if (r.ok() || r.error().kind != runtime::JoinError::Kind::abandoned) break;
    rt.poll();
  }
}

BENCHMARK(BM_ProcessorRound)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace desktop::audio::manager

BENCHMARK_MAIN();
