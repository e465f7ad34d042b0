// The streaming task of one start of the transcription client: one audio queue for all its
// cycles, a listen session for the mode, every result to the message handler, and reconnection
// waits of 5, 8, 13 and then 21 s until ten failed cycles in a row.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <boost/asio/awaitable.hpp>

#include "platform/speech_client.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "services/transcription/audio_queue.h"
#include "services/transcription/connection_manager.h"
#include "services/transcription/message_handler.h"
#include "services/transcription/shared_cell.h"
#include "services/transcription/transcription_service.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::services::transcription {

inline constexpr std::uint32_t MAX_RECONNECT_ATTEMPTS = 10;
inline constexpr std::size_t AUDIO_QUEUE_CAPACITY = 6000;
std::chrono::seconds reconnect_delay(std::uint32_t attempt);  // 5, 8, 13, then 21

// The running start's audio queue, marked with the start that installed it so that an older
// task never touches a newer one's.
struct AudioSlot {
  std::uint64_t generation = 0;
  std::shared_ptr<AudioQueue> queue;
};
using AudioSenderCell = SharedCell<AudioSlot>;

// What one start hands its streaming task.
struct StreamContext {
  TranscriptionConfig config;
  std::string base_url;  // for the log
  TranscriptionMode mode = TranscriptionMode::Notes;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<std::uint64_t>> current_generation;
  std::uint64_t generation = 0;
  std::shared_ptr<AudioSenderCell> audio_sender;
  std::shared_ptr<ConnectionManager> connection_manager;
  std::shared_ptr<event_bus::EventBus> event_bus;
  std::shared_ptr<MessageHandler> message_handler;
  std::shared_ptr<CaptureStart> capture_start;
  std::shared_ptr<runtime::Clock> clock;
  runtime::Receiver<char> wake;  // closed by stop, to cut a reconnection wait short
  std::optional<std::chrono::system_clock::time_point> started_at{};  // the first cycle's start
  std::shared_ptr<AudioQueue> queue{};  // made by the first cycle, kept by the later ones
  // Taken from the queue for a connection that ended before it took it: the next one's first.
  std::optional<QueuedChunk> carried{};
  std::optional<runtime::Clock::time_point> last_drop_report{};

  // Stopped, or a newer start owns the client now.
  bool stopped() const;
};

boost::asio::awaitable<void> run_transcription_stream(StreamContext ctx);
// True: give up and end the task; false: start the next cycle.
boost::asio::awaitable<bool> wait_before_reconnect(std::uint32_t& attempt, std::string_view reason,
                                                   StreamContext& ctx);

}  // namespace desktop::services::transcription
