// What the audio worker benchmarks share: a transcription client and an overlay that do
// nothing.
#pragma once

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "services/pelda_ipc/pelda_sink.h"
#include "services/transcription/transcription_service.h"

namespace bench_support {

namespace tx = desktop::services::transcription;
namespace pelda = desktop::services::pelda_ipc;

// Keeps no state: is_running stays false and stored_config stays empty even after start. The
// coroutines finish without suspending, so a worker that awaits them is not held up by a
// transcription service.
class IdleClient final : public tx::TranscriptionService {
 public:
  boost::asio::awaitable<tx::TranscriptionResult> start(tx::TranscriptionConfig) override {
    co_return tx::TranscriptionResult{};
  }
  boost::asio::awaitable<tx::TranscriptionResult> stop() override {
    co_return tx::TranscriptionResult{};
  }
  // Drops the samples and returns a default result.
  tx::TranscriptionResult send_audio(std::span<const float>) override { return {}; }
  bool is_running() const override { return false; }
  std::optional<tx::TranscriptionConfig> stored_config() const override { return std::nullopt; }
};

// Accepts updates without remembering them, so current_state has no value whatever was sent
// before.
class NoOverlay final : public pelda::PeldaSink {
 public:
  boost::asio::awaitable<desktop::Status> send_state(pelda::PeldaState,
                                                     pelda::PeldaStatePayload) override {
    co_return desktop::Status{};
  }
  boost::asio::awaitable<std::optional<pelda::PeldaState>> current_state() override {
    co_return std::nullopt;
  }
  // The false is a value inside a successful Result and not an error. It fits an overlay with no
  // current state, for which no expected state can match.
  boost::asio::awaitable<desktop::Result<bool>> send_state_if_current(
      pelda::PeldaState, pelda::PeldaState, pelda::PeldaStatePayload) override {
    co_return false;
  }
};

}  // namespace bench_support
