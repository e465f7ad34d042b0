// The one transcription client of the program: built at set-up, restartable, driven by each
// capture's audio worker. It never touches the network itself; each start spawns a streaming
// task on the caller's executor, and send_audio hands converted frames to that task's queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/speech_client.h"
#include "runtime/clock.h"
#include "services/transcription/deepgram_connection.h"
#include "services/transcription/timeout_manager.h"
#include "services/transcription/transcription_service.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::services::transcription {

inline constexpr std::chrono::seconds CHAT_TIMEOUT{15};

class TranscriptionClient final : public TranscriptionService {
 public:
  TranscriptionClient(std::shared_ptr<event_bus::EventBus> event_bus,
                      TimeoutCallback stop_capture_on_timeout, ChatModePredicate is_chat_mode,
                      std::shared_ptr<platform::SpeechClientBuilder> speech_clients,
                      std::shared_ptr<runtime::Clock> clock);

  boost::asio::awaitable<TranscriptionResult> start(TranscriptionConfig config) override;
  boost::asio::awaitable<TranscriptionResult> stop() override;
  TranscriptionResult send_audio(std::span<const float> samples) override;
  void skip_audio(std::uint64_t samples) override;
  bool is_running() const override { return !stop_flag_->load(); }
  std::optional<TranscriptionConfig> stored_config() const override;

 private:
  // The 16-bit buffer for `samples`; in notes mode a sample left over from an odd buffer leads
  // the next one, so the channel pairs stay aligned.
  platform::SpeechChunk convert(std::span<const float> samples);

  std::shared_ptr<event_bus::EventBus> event_bus_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<DeepgramConnectionManager> connection_manager_;
  std::shared_ptr<TimeoutManager> timeout_manager_;
  std::shared_ptr<StreamTimeline> timeline_;
  std::shared_ptr<MessageHandler> message_handler_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  mutable SharedCell<std::optional<TranscriptionConfig>> config_;
  std::shared_ptr<AudioSenderCell> audio_sender_;
  std::atomic<bool> flux_mode_{false};
  std::atomic<bool> misaligned_reported_{false};
  std::atomic<std::int32_t> carried_sample_{kNoSample};
  // Handed to send_audio since the start.
  const std::shared_ptr<std::atomic<std::uint64_t>> samples_in_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex wake_mu_;
  runtime::Sender<char> wake_;  // the running task's wake-up; closed by stop
  // What the running task tells a stop: whether it is between connections, and once it has
  // delivered what it held.
  std::shared_ptr<StreamHandover> handover_;
  runtime::Receiver<char> delivered_;

  static constexpr std::int32_t kNoSample = INT32_MIN;
};

// Float to the wire's 16-bit sample: clamped to [-1, 1], scaled by 32767, truncated; NaN is 0.
std::int16_t to_pcm16(float x);

}  // namespace desktop::services::transcription
