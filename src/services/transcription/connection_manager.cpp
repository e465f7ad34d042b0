/*
 * Builds speech clients through the injected builder and refuses a second start by means of one
 * atomic flag. connect() runs create_client() as a trial and drops the client; the stream task
 * calls create_client() itself before it opens a session, which neither reads nor changes the
 * flag. After a successful connect(), disconnect() has to come before the next one.
 */
#include "services/transcription/connection_manager.h"

#include "runtime/log.h"

namespace desktop::services::transcription {

namespace {
constexpr std::string_view kTarget = "desktop_lib::services::transcription::connection_manager";
}

DeepgramConnectionManager::DeepgramConnectionManager(
    std::shared_ptr<platform::SpeechClientBuilder> builder)
    : builder_(std::move(builder)) {}

SpeechClientResult DeepgramConnectionManager::create_client(const TranscriptionConfig& config) {
  // An empty token counts as none: the builder then gets nullopt, not an empty string.
  bool has_token = config.token && !config.token->empty();
  if (!has_token) {
    log::info(kTarget, "📡 Building custom Deepgram client with base URL (no auth): {}", config.url);
    auto client = builder_->build(config.url, std::nullopt);
    if (!client)
      return Err(TranscriptionClientError::connection_failed(
          "Failed to create Deepgram client with base URL: " + client.error()));
    return std::move(client).value();
  }
  log::info(kTarget, "📡 Building custom Deepgram client with base URL: {}", config.url);
  auto client = builder_->build(config.url, config.token);
  if (!client)
    return Err(TranscriptionClientError::connection_failed(
        "Failed to create Deepgram client with base URL and token: " + client.error()));
  return std::move(client).value();
}

boost::asio::awaitable<TranscriptionResult> DeepgramConnectionManager::connect(
    const TranscriptionConfig& config) {
  if (connected_.load()) co_return Err(TranscriptionClientError::already_running());
  auto client = create_client(config);
  if (!client) co_return Err(std::move(client).error());
  // Set only once the trial build worked, so a failed connect() can simply be repeated.
  connected_.store(true);
  log::info(kTarget, "✅ Connection manager: Connected to Deepgram");
  co_return TranscriptionResult{};
}

boost::asio::awaitable<TranscriptionResult> DeepgramConnectionManager::disconnect() {
  // A repeated call succeeds too; only the one that finds the flag set logs.
  if (connected_.exchange(false))
    log::info(kTarget, "🔌 Connection manager: Disconnected from Deepgram");
  co_return TranscriptionResult{};
}

}  // namespace desktop::services::transcription
