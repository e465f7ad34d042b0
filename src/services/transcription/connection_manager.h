// Decides which speech client a configuration gets (its base address and bearer token) and
// keeps the "connected" mark that start and stop set and clear.
#pragma once

#include <atomic>
#include <memory>

#include "platform/speech_client.h"
#include "services/transcription/transcription_service.h"

namespace desktop::services::transcription {

using SpeechClientResult =
    Result<std::shared_ptr<platform::SpeechClient>, TranscriptionClientError>;

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  // Proves a client can be built; opens nothing.
  virtual boost::asio::awaitable<TranscriptionResult> connect(
      const TranscriptionConfig& config) = 0;
  virtual boost::asio::awaitable<TranscriptionResult> disconnect() = 0;
  virtual SpeechClientResult create_client(const TranscriptionConfig& config) = 0;
};

class DeepgramConnectionManager final : public ConnectionManager {
 public:
  explicit DeepgramConnectionManager(std::shared_ptr<platform::SpeechClientBuilder> builder);

  boost::asio::awaitable<TranscriptionResult> connect(const TranscriptionConfig& config) override;
  boost::asio::awaitable<TranscriptionResult> disconnect() override;
  SpeechClientResult create_client(const TranscriptionConfig& config) override;

  bool connected() const { return connected_.load(); }

 private:
  std::shared_ptr<platform::SpeechClientBuilder> builder_;
  std::atomic<bool> connected_{false};
};

}  // namespace desktop::services::transcription
