// StopCapture to the joined worker thread: a notes session on the fake device layer, and one
// whose processor outlives the 500 ms the shutdown waits for it (its microphone queue held open),
// which the drain thread then takes over.
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "worker_bench_support.h"

#include "audio/capture_controller.h"
#include "audio/manager/echo_canceller.h"
#include "audio/manager/worker.h"
#include "platform/fake/fake_audio_device.h"
#include "runtime/runtime.h"
#include "services/api_client/token_provider.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "services/pelda_ipc/pelda_sink.h"
#include "services/transcription/transcription_service.h"

using desktop::records::CaptureState;

namespace desktop::audio::manager {
namespace {

using bench_support::IdleClient;
using bench_support::NoOverlay;

// Its call comes after the session has subscribed and spawned its processor.
class SignallingTokens final : public services::api_client::TokenProvider {
 public:
  // The flag is set under the mutex and stays set, so a wait that begins after this call returns
  // at once instead of missing the notification.
  boost::asio::awaitable<Result<std::string>> get_token() override {
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
    }
    cv_.notify_all();
    co_return std::string("Bearer t");
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return asked_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Has no reset, which is why each iteration makes its own token provider.
  bool asked_ = false;
};

// Keeps each microphone sender it hands out, so the queue stays open after the stream is gone.
class KeepingOpener final : public microphone::MicrophoneOpener {
 public:
  explicit KeepingOpener(std::shared_ptr<platform::AudioHost> host) : inner_(std::move(host)) {}
  std::vector<microphone::InputDeviceEntry> enumerate_inputs() override {
    return inner_.enumerate_inputs();
  }
  // The sender is copied into kept_ before the original is moved on to the real opener. The lock
  // covers only the list, not the opening of the device.
  Result<microphone::MicrophoneStream> open_input(
      const microphone::InputDeviceEntry* device,
      std::shared_ptr<services::event_bus::EventBus> event_bus, ChunkSenderPtr mic_tx) override {
    {
      std::lock_guard lock(mutex_);
      kept_.push_back(mic_tx);
    }
    return inner_.open_input(device, std::move(event_bus), std::move(mic_tx));
  }
  // Gives up the extra references, so a queue can close once its other senders are gone.
  void release() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }

 private:
  microphone::DeviceMicrophoneOpener inner_;
  std::mutex mutex_;
  std::vector<ChunkSenderPtr> kept_;
};

// Returns the microphone samples unchanged and ignores the reference, which keeps the cost of echo
// cancelling out of the stop time.
class PassThrough final : public EchoCanceller {
 public:
  std::vector<float> process(std::span<const float> mic, std::span<const float>) override {
    return {mic.begin(), mic.end()};
  }
  EchoStats statistics() const override { return {}; }
};

// Both benchmarks share this body and differ only in whether the worker gets the opener that keeps
// its senders.
void stop_capture(benchmark::State& state, bool hold_processor) {
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  host->add_device({.endpoint = "mic", .name = "Desk Mic"});
  host->set_default_input("mic");
  host->add_output({.endpoint = "spk", .name = "Built-in Speakers"});
  host->set_default_output("spk");
  auto opener = std::make_shared<KeepingOpener>(host);
  WorkerEnvironment env;
  env.host = host;
  env.speech_endpoint = "wss://speech.example.test";
  // Without this the environment keeps its default opener, kept_ stays empty and the release at
  // the end of each iteration has nothing to drop.
  if (hold_processor) env.make_opener = [opener] { return opener; };
  env.make_canceller = [] { return std::make_unique<PassThrough>(); };
  env.tape = [] { return nullptr; };
  ThreadAudioWorkerSpawner spawner(env);
  auto bus = std::make_shared<services::event_bus::BroadcastEventBus>();
  auto capture = std::make_shared<CaptureState>();
  auto client = std::make_shared<IdleClient>();
  auto overlay = std::make_shared<NoOverlay>();

  for (auto _ : state) {
    state.PauseTiming();
    auto tokens = std::make_shared<SignallingTokens>();
    auto thread = spawner.spawn(AudioWorker(bus, capture, tokens, overlay, client, "notes", false));
    // Waits with the clock paused until the session has subscribed. A stop published earlier could
    // go by unheard and leave the join below waiting.
    tokens->wait();
    state.ResumeTiming();
    // The timed span is just this publish and the join, so starting the worker is left out.
    bus->publish(records::StopCapture{});
    auto joined = thread.join();
    benchmark::DoNotOptimize(joined);
    state.PauseTiming();
    // Done while paused and after the join, so the queue was held open for the whole measured
    // shutdown and the next iteration starts with no senders kept.
    opener->release();  // the drain thread then ends early
    state.ResumeTiming();
  }
}

void BM_StopCapture(benchmark::State& state) {
  stop_capture(state, false);
}
void BM_StopCaptureWithProcessorOutlivingItsWait(benchmark::State& state) {
  stop_capture(state, true);
}

// The calling thread mostly sleeps in join, so its CPU time would hide the wait. Wall time shows
// it.
BENCHMARK(BM_StopCapture)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_StopCaptureWithProcessorOutlivingItsWait)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
}  // namespace desktop::audio::manager

BENCHMARK_MAIN();
