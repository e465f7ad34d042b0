// The audio worker: the per-capture record, the spawner that starts its thread and the session
// that thread runs (start, event loop, shutdown) on a runtime of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "audio/audio_chunk.h"
#include "records/capture_state.h"
#include "audio/manager/microphone/opener.h"
#include "audio/manager/os_mute/monitor.h"
#include "audio/manager/worker_handle.h"
#include "runtime/task.h"
#include "services/transcription/transcription_service.h"

namespace desktop::platform {
class AudioHost;
}
namespace desktop::runtime {
class Clock;
class Runtime;
}  // namespace desktop::runtime
namespace desktop::services::event_bus {
class EventBus;
}
namespace desktop::services::api_client {
class TokenProvider;
}
namespace desktop::services::pelda_ipc {
class PeldaSink;
}

namespace desktop::audio {
class AudioTape;
}

namespace desktop::audio::manager {

class EchoCanceller;

// What the worker last put on the overlay about the capture input.
enum class CaptureInputState { Normal, SilenceReported, MuteReported };

// The handles one capture's worker is built from, and the session's own slots. Building it
// starts nothing and cannot fail; from the spawn on, the worker thread alone owns it.
class AudioWorker {
 public:
  AudioWorker(std::shared_ptr<services::event_bus::EventBus> event_bus,
              std::shared_ptr<records::CaptureState> capture_state,
              std::shared_ptr<services::api_client::TokenProvider> token_provider,
              std::shared_ptr<services::pelda_ipc::PeldaSink> pelda_sink,
              std::shared_ptr<services::transcription::TranscriptionService> transcription_client,
              std::string mode, bool mic_only);
  AudioWorker(AudioWorker&&) noexcept;
  AudioWorker& operator=(AudioWorker&&) noexcept;
  ~AudioWorker();

  const std::shared_ptr<services::event_bus::EventBus>& event_bus() const { return event_bus_; }
  const std::shared_ptr<records::CaptureState>& capture_state() const { return capture_state_; }
  const std::shared_ptr<services::api_client::TokenProvider>& token_provider() const {
    return token_provider_;
  }
  const std::shared_ptr<services::pelda_ipc::PeldaSink>& pelda_sink() const { return pelda_sink_; }
  const std::shared_ptr<services::transcription::TranscriptionService>& transcription_client()
      const {
    return transcription_client_;
  }
  const std::string& mode() const { return mode_; }
  bool mic_only() const { return mic_only_; }
  // The start call that owned the capture when the worker was built; a failure report of this
  // worker changes the capture record only while it still owns it.
  std::uint64_t owner_call() const { return owner_call_; }

  // The session's slots, filled by the spawner (opener, factory) and by the session itself.
  std::unique_ptr<os_mute::OsMuteMonitor> mute_monitor;
  std::optional<microphone::InputDeviceEntry> current_device;
  std::optional<services::transcription::TranscriptionConfig> transcription_config;
  std::shared_ptr<microphone::MicrophoneOpener> mic_opener;
  ChunkSenderPtr mic_tx;
  ChunkSenderPtr sys_tx;
  std::optional<runtime::JoinHandle<void>> processor;
  std::shared_ptr<os_mute::MuteEndpointFactory> mute_endpoint_factory;
  CaptureInputState capture_input_state = CaptureInputState::Normal;

 private:
  std::shared_ptr<services::event_bus::EventBus> event_bus_;
  std::shared_ptr<records::CaptureState> capture_state_;
  std::shared_ptr<services::api_client::TokenProvider> token_provider_;
  std::shared_ptr<services::pelda_ipc::PeldaSink> pelda_sink_;
  std::shared_ptr<services::transcription::TranscriptionService> transcription_client_;
  std::string mode_;
  bool mic_only_;
  std::uint64_t owner_call_;
};

// Starts the thread that runs one worker's capture until it ends.
class AudioWorkerSpawner {
 public:
  virtual ~AudioWorkerSpawner() = default;
  // Throws std::system_error("failed to spawn thread") when the thread cannot be created.
  virtual WorkerJoinHandle spawn(AudioWorker worker) = 0;
};

// What every session of a spawner shares: devices, time and the speech endpoint.
struct WorkerEnvironment {
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<runtime::Clock> clock;  // the system clock when empty
  std::string speech_endpoint;            // "ws[s]://host", the build's endpoint when empty
  // A DeviceMicrophoneOpener over `host` when empty.
  std::function<std::shared_ptr<microphone::MicrophoneOpener>()> make_opener;
  // The audio server's source mute when empty.
  std::shared_ptr<os_mute::MuteEndpointFactory> mute_endpoint_factory;
  // The worker's runtime: one scheduler thread per processor and 512 blocking threads when
  // empty. An exception from it is the fatal "(thread limit or OOM)" end of the thread.
  std::function<std::unique_ptr<runtime::Runtime>()> make_runtime;
  // Handed to the multichannel processor (AEC3 and the run's tape when empty).
  std::function<std::unique_ptr<EchoCanceller>()> make_canceller;
  std::function<AudioTape*()> tape;
};

inline constexpr std::chrono::milliseconds kProcessorShutdownWait{500};
inline constexpr std::chrono::seconds kProcessorDrainWait{5};
inline constexpr std::chrono::milliseconds kRuntimeGrace{100};

// The session of one worker on `runtime`: start, events until the capture ends, shutdown. Gives
// back the processor when it was still running 500 ms into the shutdown.
boost::asio::awaitable<std::optional<runtime::JoinHandle<void>>> run_async(
    AudioWorker worker, runtime::Runtime& runtime, WorkerEnvironment environment);

// The worker thread's body: its own runtime, the session, then the runtime's end (through the
// drain thread while the processor still runs).
void audio_worker_thread_main(AudioWorker worker, const WorkerEnvironment& environment);

class ThreadAudioWorkerSpawner final : public AudioWorkerSpawner {
 public:
  explicit ThreadAudioWorkerSpawner(WorkerEnvironment environment);
  WorkerJoinHandle spawn(AudioWorker worker) override;

 private:
  std::shared_ptr<const WorkerEnvironment> environment_;
};

}  // namespace desktop::audio::manager
