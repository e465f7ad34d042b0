// The transcription service as the rest of the program holds it: built once at set-up with the
// two callbacks of the chat-mode inactivity time-out, then handed to every capture's worker.
#pragma once

#include <functional>
#include <memory>

#include "services/transcription/transcription_service.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::services::transcription {

// Both may be called from any thread.
using TimeoutCallback = std::function<void()>;
using ChatModePredicate = std::function<bool()>;

// Stand-in until the speech streaming client lands: it keeps what it was built with and streams
// nothing (no capture can start without the audio worker, which drives it).
class TranscriptionClient final : public TranscriptionService {
 public:
  TranscriptionClient(std::shared_ptr<event_bus::EventBus> event_bus,
                      TimeoutCallback stop_capture_on_timeout, ChatModePredicate is_chat_mode)
      : event_bus_(std::move(event_bus)),
        stop_capture_on_timeout_(std::move(stop_capture_on_timeout)),
        is_chat_mode_(std::move(is_chat_mode)) {}

  boost::asio::awaitable<TranscriptionResult> start(TranscriptionConfig) override {
    co_return Err(
        TranscriptionClientError::connection_failed("the speech connection is not built yet"));
  }
  boost::asio::awaitable<TranscriptionResult> stop() override { co_return TranscriptionResult{}; }
  TranscriptionResult send_audio(std::span<const float>) override {
    return Err(TranscriptionClientError::not_initialized());
  }
  bool is_running() const override { return false; }
  std::optional<TranscriptionConfig> stored_config() const override { return std::nullopt; }

  const TimeoutCallback& stop_capture_on_timeout() const { return stop_capture_on_timeout_; }
  const ChatModePredicate& is_chat_mode() const { return is_chat_mode_; }

 private:
  std::shared_ptr<event_bus::EventBus> event_bus_;
  TimeoutCallback stop_capture_on_timeout_;
  ChatModePredicate is_chat_mode_;
};

}  // namespace desktop::services::transcription
