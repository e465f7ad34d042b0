// Microphone data callback per 10 ms device block at 48 kHz stereo: convert, de-interleave,
// down-mix and resample to 16 kHz, with the allocations and the lock acquisitions per callback
// in the steady state (on the callback's thread), for a speaking and for a silent microphone:
// silence reports a lost permission every 102 callbacks.
#include <cmath>

#include <benchmark/benchmark.h>

#include "audio/manager/microphone/callback.h"
#include "audio/manager/microphone/stream.h"
#include "audio_bench_support.h"
#include "lock_counter.h"
#include "platform/fake/fake_audio_device.h"

namespace desktop::audio::manager::microphone {
namespace {

using bench_support::t_allocations;
using desktop::bench::t_locks;

// Consumes chunks without keeping them: the callback's own cost.
class DiscardingSender : public ChunkSender {
 public:
  Result<void, ChunkSendError> try_send(std::span<const float> frames) override {
    benchmark::DoNotOptimize(frames.data());
    return {};
  }
};

template <class Sample>
std::vector<Sample> stereo_block(double level = 0.3) {
  std::vector<Sample> block(2 * 480);
  for (std::size_t i = 0; i < 480; ++i) {
    const double v = level * std::sin(2 * 3.14159265 * 440.0 * double(i) / 48000.0);
    if constexpr (std::is_same_v<Sample, float>) {
      block[2 * i] = block[2 * i + 1] = float(v);
    } else {
      block[2 * i] = block[2 * i + 1] = Sample(v * 32767);
    }
  }
  return block;
}

void count_per_callback(benchmark::State& state, std::uint64_t allocations, std::uint64_t locks) {
  state.counters["allocs_per_callback"] =
      benchmark::Counter(double(allocations) / double(state.iterations()));
  state.counters["locks_per_callback"] =
      benchmark::Counter(double(locks) / double(state.iterations()));
}

template <class Sample>
void run(benchmark::State& state, ChunkSenderPtr sender, double level = 0.3) {
  auto active = std::make_shared<std::atomic<bool>>(true);
  MicCallback callback(std::move(sender), active, 2,
                       FftResampler::create(48000, 16000, 1024).value(), 48000);
  const auto block = stereo_block<Sample>(level);
  for (int i = 0; i < 64; ++i) callback(std::span<const Sample>(block));  // reach steady state
  const std::uint64_t allocations = t_allocations, locks = t_locks;
  for (auto _ : state) callback(std::span<const Sample>(block));
  count_per_callback(state, t_allocations - allocations, t_locks - locks);
}

void BM_MicCallbackF32(benchmark::State& state) {
  run<float>(state, std::make_shared<DiscardingSender>());
}
void BM_MicCallbackI16(benchmark::State& state) {
  run<std::int16_t>(state, std::make_shared<DiscardingSender>());
}

// Into the worker's chunk queue, with a consumer parked on it that is woken for every chunk
// (one in 6.4 callbacks of 480 frames) and hands it back.
void BM_MicCallbackIntoQueue(benchmark::State& state) {
  auto [tx, rx] = make_chunk_queue();
  bench_support::WaitingConsumer consumer(std::move(rx));
  run<float>(state, std::move(tx));
  consumer.join();
}

// A silent microphone into the worker's queue: every 102nd callback posts the lost-permission
// notice, which the consumer reports on its own thread.
void BM_MicCallbackSilentIntoQueue(benchmark::State& state) {
  auto [tx, rx] = make_chunk_queue();
  auto bus = std::make_shared<bench_support::NullBus>();
  rx.set_notice_handler([bus](const ChunkNotice& n) { report_notice(n, *bus); });
  bench_support::WaitingConsumer consumer(std::move(rx));
  run<float>(state, std::move(tx), 0.0);
  consumer.join();
}

// The whole callback as the device layer calls it: a stream opened on a device like any other,
// so the type-erased data callback the stream hands the device is counted too, and the send
// into the worker's chunk queue.
void BM_MicStreamCallbackIntoQueue(benchmark::State& state) {
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  host->add_device({.endpoint = "mic",
                    .name = "Microphone",
                    .input_config = platform::StreamConfig{48000, 2, platform::SampleFormat::F32}});
  host->set_default_input("mic");
  auto device = host->default_input_device();
  auto [tx, rx] = make_chunk_queue();
  bench_support::WaitingConsumer consumer(std::move(rx));
  {
    auto stream = MicrophoneStream::open(*device, std::make_shared<bench_support::NullBus>(),
                                         std::move(tx), std::make_shared<std::atomic<bool>>(true));
    if (!stream) {
      state.SkipWithError(stream.error().c_str());
    } else {
      auto handle = host->last_stream();
      const auto block = stereo_block<float>();
      for (int i = 0; i < 64; ++i) handle->deliver(std::span<const float>(block));
      const std::uint64_t allocations = t_allocations, locks = t_locks;
      for (auto _ : state) handle->deliver(std::span<const float>(block));
      // The fake device takes its own lock around each delivery, one per callback: not ours.
      count_per_callback(state, t_allocations - allocations,
                         t_locks - locks - std::uint64_t(state.iterations()));
    }
  }  // the stream and with it the last sender go first
  consumer.join();
}

BENCHMARK(BM_MicCallbackF32);
BENCHMARK(BM_MicCallbackI16);
BENCHMARK(BM_MicCallbackIntoQueue);
BENCHMARK(BM_MicCallbackSilentIntoQueue);
BENCHMARK(BM_MicStreamCallbackIntoQueue);

}  // namespace
}  // namespace desktop::audio::manager::microphone

BENCHMARK_MAIN();
