// The streaming task of one start of the transcription client: one audio queue for all its
// cycles, a listen session for the mode, every result to the message handler, and reconnection
// waits of 5, 8, 13 and then 21 s until ten failed cycles in a row. The audio a connection was
// sent and left unanswered when it ended goes again, first, to the next one; a stop between
// connections with such audio held gets one last short connection for it.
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
// The most audio kept for a replay (sent, not yet answered on every channel), in chunks: as
// much as the queue holds.
inline constexpr std::size_t REPLAY_CAPACITY = AUDIO_QUEUE_CAPACITY;
// A connection that has answered nothing this long since speech went out to it is ended and
// opened again. The statistics window's length.
inline constexpr std::chrono::seconds NO_ANSWER_WINDOW{30};
// A stop between connections with unanswered audio held: the last connection's time for that
// audio and its finals, from the stop on. The stop waits a little longer for it, no more.
inline constexpr std::chrono::milliseconds LAST_DELIVERY_BOUND{2500};
inline constexpr std::chrono::milliseconds LAST_DELIVERY_WAIT{3000};
// How long the service may take to end the stream once told the audio ended.
inline constexpr std::chrono::seconds CLOSE_GRACE{10};

// The running start's audio queue, marked with the start that installed it so that an older
// task never touches a newer one's.
struct AudioSlot {
  std::uint64_t generation = 0;
  std::shared_ptr<AudioQueue> queue;
};
using AudioSenderCell = SharedCell<AudioSlot>;

// What the task tells a stop: whether it is between connections (waiting or connecting), when a
// stop may leave it unanswered audio to deliver on one last connection.
struct StreamHandover {
  std::atomic<bool> between_connections{true};
};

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
  runtime::Receiver<char> wake;  // closed by stop, to cut a reconnection wait short
  std::shared_ptr<StreamHandover> handover = std::make_shared<StreamHandover>();
  runtime::Sender<char> delivered{};    // closed once a stop has nothing more to wait for
  std::shared_ptr<AudioQueue> queue{};  // made by the first cycle, kept by the later ones
  // Audio for the next connection before the queue's: what the last one was sent and left
  // unanswered, then what it had not taken yet. The front stays here until a connection took it.
  std::deque<QueuedChunk> replay{};
  // Audio the current connection took, until every channel's finals have answered it.
  std::deque<QueuedChunk> sent{};
  std::size_t sent_bytes = 0;
  runtime::Clock::time_point last_heard{};  // the current connection's open or last item
  bool speech_unanswered = false;           // speech went out since then
  std::optional<runtime::Clock::time_point> last_drop_report{};
  AudioQueue::Dropped replay_dropped{};  // at the replay's bound, not yet reported

  // Stopped, or a newer start owns the client now.
  bool stopped() const;
};

boost::asio::awaitable<void> run_transcription_stream(StreamContext ctx);
// True: give up and end the task; false: start the next cycle.
boost::asio::awaitable<bool> wait_before_reconnect(std::uint32_t& attempt, std::string_view reason,
                                                   StreamContext& ctx);

}  // namespace desktop::services::transcription
