// The transcription service as the capture code sees it: start and stop a speech connection for
// one capture session, feed it processed audio, ask whether it runs. Std and a forward-declared
// awaitable only, so the audio worker and its processors include it cheaply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"

namespace desktop::services::transcription {

enum class TranscriptionMode : std::uint8_t { Notes = 0, Chat = 1, Voice = 2 };

std::string_view mode_name(TranscriptionMode mode);  // "notes", "chat", "voice"

// The speech-connection settings of one capture session, built by the audio worker.
struct TranscriptionConfig {
  std::string url;                   // the speech endpoint, http(s), ending in "/"
  std::optional<std::string> token;  // session token without "Bearer "; empty counts as none
  bool use_default_endpoint = false;
  TranscriptionMode mode = TranscriptionMode::Notes;

  bool operator==(const TranscriptionConfig&) const = default;
};

class TranscriptionClientError {
 public:
  enum class Kind : std::uint8_t {
    AlreadyRunning,
    NotInitialized,
    ConnectionFailed,
    AudioSendFailed,
    AuthTokenFailed,
    InvalidConfig,
    ReconnectionFailed,
    Timeout,
    Internal,
  };

  TranscriptionClientError() = default;
  TranscriptionClientError(Kind kind, std::string text = {})
      : kind_(kind), text_(std::move(text)) {}

  static TranscriptionClientError already_running() { return {Kind::AlreadyRunning}; }
  static TranscriptionClientError not_initialized() { return {Kind::NotInitialized}; }
  static TranscriptionClientError connection_failed(std::string t) {
    return {Kind::ConnectionFailed, std::move(t)};
  }
  static TranscriptionClientError audio_send_failed(std::string t) {
    return {Kind::AudioSendFailed, std::move(t)};
  }
  static TranscriptionClientError invalid_config(std::string t) {
    return {Kind::InvalidConfig, std::move(t)};
  }
  static TranscriptionClientError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // the payload; empty for the first two

  // "Failed to connect to Deepgram: …" and the other fixed texts.
  std::string display() const;
  // The variant's name and its payload: ConnectionFailed("…").
  std::string debug() const;

  bool operator==(const TranscriptionClientError&) const = default;

 private:
  Kind kind_ = Kind::Internal;
  std::string text_;
};

using TranscriptionResult = Result<void, TranscriptionClientError>;

class TranscriptionService {
 public:
  virtual ~TranscriptionService() = default;

  // Stores the configuration, checks that a speech client can be built and starts streaming on
  // the caller's executor.
  virtual boost::asio::awaitable<TranscriptionResult> start(TranscriptionConfig config) = 0;
  // Ends the speech connection; always succeeds, also when already stopped.
  virtual boost::asio::awaitable<TranscriptionResult> stop() = 0;
  // Converts 32-bit float samples (interleaved mic/system pairs in notes mode, mono otherwise)
  // to 16-bit PCM and queues them. Never waits: a full queue drops the chunk and succeeds.
  virtual TranscriptionResult send_audio(std::span<const float> samples) = 0;
  // The audio handed in next lies `samples` later on the capture's time than the last (counted
  // as send_audio counts, all channels together): a gap the caller did not fill with silence.
  virtual void skip_audio(std::uint64_t samples) { (void)samples; }
  virtual bool is_running() const = 0;
  virtual std::optional<TranscriptionConfig> stored_config() const = 0;
};

}  // namespace desktop::services::transcription
