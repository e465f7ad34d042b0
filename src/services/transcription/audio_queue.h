// The audio of one start of the transcription client, kept across its connections: what is
// handed in while the speech connection is down waits here and goes first to the next one. At
// the bound the oldest chunk makes room, and the loss is counted for the stream task to report.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <boost/asio/awaitable.hpp>

#include "platform/speech_client.h"
#include "runtime/channel.h"

namespace desktop::services::transcription {

struct QueuedChunk {
  // Where the chunk's first sample lies among the samples handed in since the start.
  std::uint64_t at = 0;
  platform::SpeechChunk bytes;
};

class AudioQueue {
 public:
  explicit AudioQueue(std::size_t capacity);

  enum class Pushed : std::uint8_t { queued, made_room, closed };
  // Never waits; `made_room` when the oldest chunk was dropped for this one.
  Pushed push(QueuedChunk chunk);
  // The next chunk; nullopt once closed and drained. Cancellation-safe: an abandoned pop takes
  // nothing.
  boost::asio::awaitable<std::optional<QueuedChunk>> pop();
  // The next chunk if one is queued, without waiting.
  std::optional<QueuedChunk> try_pop();
  // Refuses further pushes; what is queued stays readable.
  void close();
  std::uint64_t queued_bytes() const { return queued_bytes_.load(); }

  struct Dropped {
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
  };
  bool has_dropped() const { return dropped_chunks_.load(std::memory_order_relaxed) > 0; }
  // What was dropped since the last call.
  Dropped take_dropped();

 private:
  const std::size_t capacity_;
  std::mutex push_mu_;  // one pusher at a time, so the room one makes is its own
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> queued_bytes_{0};
  runtime::Sender<QueuedChunk> tx_;
  runtime::Receiver<QueuedChunk> rx_;
  std::atomic<std::uint64_t> dropped_chunks_{0};
  std::atomic<std::uint64_t> dropped_bytes_{0};
};

}  // namespace desktop::services::transcription
