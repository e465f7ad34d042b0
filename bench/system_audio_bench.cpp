// System audio per 10 ms block of a 48 kHz stereo loopback: the stream callback (mono into the
// sample buffer) and the poller's drain (resample, send into the worker's chunk queue), with the
// allocations of each in the steady state.
#include <cmath>

#include <benchmark/benchmark.h>

#include "audio/manager/system_audio/callback.h"
#include "audio_bench_support.h"
#include "platform/fake/fake_audio_device.h"

namespace desktop::audio::manager::system_audio {
namespace {

using bench_support::t_allocations;

void BM_SystemAudioCallbackAndDrainIntoQueue(benchmark::State& state) {
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  host->add_output(
      {.endpoint = "spk",
       .name = "Speakers",
       .output_config = platform::StreamConfig{48000, 2, platform::SampleFormat::F32}});
  host->set_default_output("spk");
  auto source = create_system_audio_source(*host, 0).value();
  auto stream = host->last_stream();
  std::vector<float> block(2 * 480);
  for (std::size_t i = 0; i < 480; ++i) {
    block[2 * i] = block[2 * i + 1] =
        float(0.3 * std::sin(2 * 3.14159265 * 440.0 * double(i) / 48000.0));
  }
  auto [tx, rx] = make_chunk_queue();
  bench_support::WaitingConsumer consumer(std::move(rx));
  {
    SystemAudioDrain drain(create_system_audio_resampler({1024, 48000, 16000}).value(),
                           std::move(tx));
    // The callback runs on the stream thread and the drain on the poller: each gets its own count.
    std::uint64_t in_callback = 0, in_drain = 0;
    auto once = [&] {
      const std::uint64_t start = t_allocations;
      stream->deliver(std::span<const float>(block));  // the loopback callback
      const std::uint64_t delivered = t_allocations;
      drain.drain(*source);  // the poller's turn
      in_callback += delivered - start;
      in_drain += t_allocations - delivered;
    };
    for (int i = 0; i < 64; ++i) once();  // reach steady state
    in_callback = in_drain = 0;
    for (auto _ : state) once();
    const double n = double(state.iterations());
    state.counters["allocs_per_callback"] = benchmark::Counter(double(in_callback) / n);
    state.counters["allocs_per_drain"] = benchmark::Counter(double(in_drain) / n);
  }
  consumer.join();
}

BENCHMARK(BM_SystemAudioCallbackAndDrainIntoQueue);

}  // namespace
}  // namespace desktop::audio::manager::system_audio

BENCHMARK_MAIN();
