// The chunk queues between the audio callbacks and the worker: a fixed pool of chunk buffers
// taken by the producer and handed back when the consumer drops a chunk, so the audio thread
// never allocates, locks or waits. The consumer is woken through an eventfd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <utility>
#include <boost/asio/awaitable.hpp>

#include "audio/audio_chunk.h"

namespace desktop::audio {

namespace detail {
struct ChunkQueueState;
}
class Wakeup;

struct ChunkQueue;
ChunkQueue make_chunk_queue(std::size_t pool_chunks, std::size_t max_frames);

// Chunks a queue can hold at once: 512 chunks of 1024 samples are about 33 s of audio.
inline constexpr std::size_t kChunkPoolSize = 512;

// One received chunk. Dropping it hands its buffer back to the queue's pool.
class PooledChunk {
 public:
  PooledChunk(PooledChunk&& o) noexcept;
  PooledChunk& operator=(PooledChunk&& o) noexcept;
  ~PooledChunk();

  std::span<const float> samples() const;
  std::size_t size() const { return samples().size(); }
  // An owned copy, for a consumer that keeps the samples past the chunk.
  AudioChunk to_vector() const;

 private:
  friend class ChunkReceiver;
  PooledChunk(std::shared_ptr<detail::ChunkQueueState> state, std::uint32_t slot)
      : state_(std::move(state)), slot_(slot) {}
  void release();
  std::shared_ptr<detail::ChunkQueueState> state_;
  std::uint32_t slot_ = 0;
};

// The consumer's end; one per queue, move-only. Dropping it makes every send fail as Closed.
class ChunkReceiver {
 public:
  ChunkReceiver(ChunkReceiver&&) noexcept;
  ChunkReceiver& operator=(ChunkReceiver&&) noexcept;
  ~ChunkReceiver();

  // Takes the next chunk. Notices the producer posted are first handed to the notice handler,
  // on the consumer's thread.
  std::optional<PooledChunk> try_recv();
  void set_notice_handler(std::function<void(const ChunkNotice&)> handler) {
    notice_handler_ = std::move(handler);
  }
  // Every sender is gone. Chunks sent before may still wait: nothing more arrives once
  // try_recv() answers none after this answered true.
  bool senders_gone() const;
  // The next chunk; nullopt once every sender is gone and the queue is drained. Run it on one
  // executor per receiver (a strand). Safe to abandon in a select: a cancelled recv takes no
  // chunk.
  boost::asio::awaitable<std::optional<PooledChunk>> recv();
  // Completes once a chunk waits or every sender is gone, taking nothing: a select over several
  // sources waits on this and takes the winner's chunk with try_recv(), so a losing or nested
  // operand never swallows one. Same executor rule as recv(). Cancelled, it completes without
  // throwing: the select's winner decides, and a select lost every round costs no exception.
  boost::asio::awaitable<void> ready();
  // A chunk waits or every sender is gone: ready() would complete at once.
  bool chunk_ready() const;
  // A notice waits for take_notices().
  bool notice_waits() const;
  // Hands the notices the producer posted to the notice handler, on the consumer's thread.
  void take_notices();
  // From now on every send, notice and the senders' end also write `wakeup`, which the queue
  // keeps as long as it lives: a consumer of several sources parks on one wakeup of its own and
  // then looks at each. Set once, before the consumer waits; a later call changes nothing and
  // answers false.
  bool ring(std::shared_ptr<const Wakeup> wakeup);
  // Whether a chunk sent rings that wakeup (notices and the senders' end always do): a consumer
  // parked on other sources is not woken for chunks it would leave waiting. Set it before the
  // last look ahead of a park: a chunk sent meanwhile is then found by the look or rings.
  void listen(bool chunks);
  // Chunks waiting to be taken; one being sent meanwhile may or may not be counted.
  std::size_t waiting() const;
  // Sends refused because every buffer was taken (the consumer fell behind).
  std::uint64_t overflows() const;

 private:
  friend ChunkQueue make_chunk_queue(std::size_t, std::size_t);
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkQueueState> state);
  std::shared_ptr<detail::ChunkQueueState> state_;
  std::function<void(const ChunkNotice&)> notice_handler_;
};

struct ChunkQueue {
  ChunkSenderPtr tx;  // copies are the clones; the queue closes when the last one is gone
  ChunkReceiver rx;
};

// `pool_chunks` buffers of `max_frames` samples, allocated here once.
inline ChunkQueue make_chunk_queue() {
  return make_chunk_queue(kChunkPoolSize, kResamplerChunkSize);
}

}  // namespace desktop::audio
