// What capture control uses of the audio worker: the per-capture worker record, the spawner that
// starts its thread and the holder of that thread's join handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "audio/capture_controller.h"
#include "audio/manager/worker_handle.h"

namespace desktop::services::event_bus {
class EventBus;
}
namespace desktop::services::api_client {
class TokenProvider;
}
namespace desktop::services::pelda_ipc {
class PeldaSink;
}
namespace desktop::services::transcription {
class TranscriptionService;
}

namespace desktop::audio::manager {

// The handles one capture's worker is built from. Building it starts nothing and cannot fail.
class AudioWorker {
 public:
  AudioWorker(std::shared_ptr<services::event_bus::EventBus> event_bus,
              std::shared_ptr<CaptureState> capture_state,
              std::shared_ptr<services::api_client::TokenProvider> token_provider,
              std::shared_ptr<services::pelda_ipc::PeldaSink> pelda_sink,
              std::shared_ptr<services::transcription::TranscriptionService> transcription_client,
              std::string mode, bool mic_only)
      : event_bus_(std::move(event_bus)),
        capture_state_(std::move(capture_state)),
        token_provider_(std::move(token_provider)),
        pelda_sink_(std::move(pelda_sink)),
        transcription_client_(std::move(transcription_client)),
        mode_(std::move(mode)),
        mic_only_(mic_only),
        owner_call_(capture_state_->lock()->owner_call) {}

  const std::shared_ptr<services::event_bus::EventBus>& event_bus() const { return event_bus_; }
  const std::shared_ptr<CaptureState>& capture_state() const { return capture_state_; }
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

 private:
  std::shared_ptr<services::event_bus::EventBus> event_bus_;
  std::shared_ptr<CaptureState> capture_state_;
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

}  // namespace desktop::audio::manager
