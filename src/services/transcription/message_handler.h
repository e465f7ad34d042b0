// Turns the speech service's results into bus events: Nova finals into transcript segments,
// Flux ends of turn into voice-mode transcriptions; feeds the statistics and the chat time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <boost/asio/awaitable.hpp>

#include "platform/speech_client.h"
#include "runtime/clock.h"
#include "runtime/throttle.h"
#include "services/transcription/stream_timeline.h"
#include "services/transcription/transcription_service.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::services::transcription {

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual boost::asio::awaitable<TranscriptionResult> handle_nova_response(
      std::string_view json) = 0;
  virtual boost::asio::awaitable<TranscriptionResult> handle_flux_message(
      const platform::FluxMessage& message) = 0;
};

class DeepgramMessageHandler final : public MessageHandler {
 public:
  DeepgramMessageHandler(std::shared_ptr<event_bus::EventBus> bus,
                         std::shared_ptr<StreamTimeline> timeline,
                         std::function<void()> on_activity, std::shared_ptr<runtime::Clock> clock);

  boost::asio::awaitable<TranscriptionResult> handle_nova_response(std::string_view json) override;
  boost::asio::awaitable<TranscriptionResult> handle_flux_message(
      const platform::FluxMessage& message) override;

 private:
  void activity();
  void handle_turn(const platform::FluxTurnInfo& turn);
  runtime::RateLimiter::Verdict check(runtime::RateLimiter& limiter);

  std::shared_ptr<event_bus::EventBus> bus_;
  std::shared_ptr<StreamTimeline> timeline_;
  std::function<void()> on_activity_;
  std::mutex limiters_mu_;
  runtime::RateLimiter unknown_event_limiter_;
  runtime::RateLimiter non_turn_limiter_;
};

// Pieces of `text` between runs of Unicode white space.
std::uint64_t count_words(std::string_view text);
// Whether `text` is empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

}  // namespace desktop::services::transcription
