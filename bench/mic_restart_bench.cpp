// From RestartAudioStream to the first chunk of the new microphone stream, on the audio server's
// default input (run it under scripts/services): the typical time and the worst of the series.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "worker_bench_support.h"

#include "audio/capture_controller.h"
#include "audio/manager/worker.h"
#include "platform/linux/pulse_audio_device.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "services/pelda_ipc/pelda_sink.h"
#include "services/transcription/transcription_service.h"

using desktop::records::CaptureState;

namespace desktop::audio::manager {
namespace {

using Clock = std::chrono::steady_clock;

using bench_support::IdleClient;
using bench_support::NoOverlay;

// Notes when the stream it was handed to first delivers (an atomic store on the audio thread).
class FirstChunkSender final : public ChunkSender {
 public:
  explicit FirstChunkSender(ChunkSenderPtr inner) : inner_(std::move(inner)) {}
  Result<void, ChunkSendError> try_send(std::span<const float> frames) override {
    // Zero means no chunk yet, so later deliveries keep the first time. The check and the store
    // are separate steps, which relies on one thread at a time sending through this object.
    if (first_.load(std::memory_order_relaxed) == 0)
      first_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    return inner_->try_send(frames);
  }
  std::int64_t first() const { return first_.load(std::memory_order_acquire); }

 private:
  ChunkSenderPtr inner_;
  std::atomic<std::int64_t> first_{0};
};

// Wraps each new stream's sender in a fresh FirstChunkSender, so a recorded time belongs to
// exactly one open. The benchmark thread polls latest() while opens happen elsewhere, hence the
// mutex.
class TimingOpener final : public microphone::MicrophoneOpener {
 public:
  explicit TimingOpener(std::shared_ptr<platform::AudioHost> host) : inner_(std::move(host)) {}
  std::vector<microphone::InputDeviceEntry> enumerate_inputs() override {
    return inner_.enumerate_inputs();
  }
  Result<microphone::MicrophoneStream> open_input(
      const microphone::InputDeviceEntry* device,
      std::shared_ptr<services::event_bus::EventBus> event_bus, ChunkSenderPtr mic_tx) override {
    auto sender = std::make_shared<FirstChunkSender>(std::move(mic_tx));
    {
      // Registered before the device is opened, so a chunk that arrives during the open is already
      // timed. Count and sender change under one lock, which keeps the pair from latest()
      // consistent. A failed open is counted too, but its sender stays at zero.
      std::lock_guard lock(mutex_);
      latest_ = sender;
      ++opens_;
    }
    return inner_.open_input(device, std::move(event_bus), sender);
  }
  std::pair<std::uint64_t, std::shared_ptr<FirstChunkSender>> latest() {
    std::lock_guard lock(mutex_);
    return {opens_, latest_};
  }

 private:
  microphone::DeviceMicrophoneOpener inner_;
  std::mutex mutex_;
  std::shared_ptr<FirstChunkSender> latest_;
  std::uint64_t opens_ = 0;
};

void BM_RestartToFirstChunk(benchmark::State& state) {
  auto host = platform::linux::make_pulse_audio_host("bench");
  auto opener = std::make_shared<TimingOpener>(host);
  WorkerEnvironment env;
  env.host = host;
  env.speech_endpoint = "wss://speech.example.test";
  // Hands out the same opener on every call, so the benchmark reads the count the worker's opens
  // advance.
  env.make_opener = [opener] { return opener; };
  ThreadAudioWorkerSpawner spawner(env);
  auto bus = std::make_shared<services::event_bus::BroadcastEventBus>();
  auto thread = spawner.spawn(AudioWorker(bus, std::make_shared<CaptureState>(), nullptr,
                                          std::make_shared<NoOverlay>(),
                                          std::make_shared<IdleClient>(), "chat", true));
  // Returns the time stamped at delivery, not the time of noticing it, so the 200 microsecond
  // polling step adds nothing to the result.
  auto wait_first = [&](std::uint64_t after) -> std::optional<std::int64_t> {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      auto [opens, sender] = opener->latest();
      // The old stream's sender already holds a time, so the count must move first: with `after`
      // at 1, nothing is accepted until the second open.
      if (opens > after && sender && sender->first() != 0) return sender->first();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  };
  if (!wait_first(0)) {
    state.SkipWithError("no microphone frames (run under scripts/services)");
    bus->publish(records::StopCapture{});
    (void)thread.join();
    return;
  }
  double worst_ms = 0.0;
  for (auto _ : state) {
    // Taken before the request goes out; read afterwards, it could already include the new open,
    // and the wait would run into its deadline.
    const auto before = opener->latest().first;
    const auto asked = Clock::now().time_since_epoch().count();
    bus->publish(records::RestartAudioStream{});
    auto first = wait_first(before);
    if (!first) {
      state.SkipWithError("the new stream delivered nothing within 15 s");
      break;
    }
    // Both values are steady clock ticks, taken as nanoseconds: a difference of 50,000,000 gives
    // 0.05 s, or 50 ms for the worst case.
    const double seconds = double(*first - asked) * 1e-9;
    state.SetIterationTime(seconds);
    worst_ms = std::max(worst_ms, seconds * 1000.0);
  }
  state.counters["worst_ms"] = worst_ms;
  bus->publish(records::StopCapture{});
  (void)thread.join();
}

BENCHMARK(BM_RestartToFirstChunk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace
}  // namespace desktop::audio::manager

BENCHMARK_MAIN();
