// The streaming task of one start of the transcription client: one audio queue for all its
// cycles, a listen session for the mode, every result to the message handler, and reconnection
// waits of 5, 8, 13 and then 21 s until ten failed cycles in a row. The audio a connection was
// sent and left unanswered when it ended goes again, first, to the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
#include "services/transcription/stream_timeline.h"
#include "services/transcription/transcription_service.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::services::transcription {

inline constexpr std::uint32_t MAX_RECONNECT_ATTEMPTS = 10;
inline constexpr std::size_t AUDIO_QUEUE_CAPACITY = 6000;
std::chrono::seconds reconnect_delay(std::uint32_t attempt);  // 5, 8, 13, then 21
// The most audio kept for a replay: sent, not yet answered on every channel.
inline constexpr std::chrono::seconds REPLAY_LIMIT{30};
// A connection that answered nothing this long, while a statistics window found that speech went
// out and nothing came back, is ended and opened again. The statistics window's length.
inline constexpr std::chrono::seconds NO_ANSWER_WINDOW{30};
// How long the service may take to end the stream once told the audio ended.
inline constexpr std::chrono::seconds CLOSE_GRACE{10};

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
  std::shared_ptr<StreamTimeline> timeline;
  std::shared_ptr<runtime::Clock> clock;
  runtime::Receiver<char> wake;         // closed by stop, to cut a reconnection wait short
  std::shared_ptr<AudioQueue> queue{};  // made by the first cycle, kept by the later ones
  // Audio for the next connection before the queue's: what the last one was sent and left
  // unanswered, then what it had not taken yet. The front stays here until a connection took it.
  std::deque<QueuedChunk> replay{};
  // Audio the current connection took, until every channel's finals have answered it.
  std::deque<QueuedChunk> sent{};
  std::size_t sent_bytes = 0;
  runtime::Clock::time_point last_heard{};  // the current connection's open or last item
  std::optional<runtime::Clock::time_point> last_drop_report{};

  // Stopped, or a newer start owns the client now.
  bool stopped() const;
};

boost::asio::awaitable<void> run_transcription_stream(StreamContext ctx);
// True: give up and end the task; false: start the next cycle.
boost::asio::awaitable<bool> wait_before_reconnect(std::uint32_t& attempt, std::string_view reason,
                                                   StreamContext& ctx);

}  // namespace desktop::services::transcription
