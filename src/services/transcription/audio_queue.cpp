#include "services/transcription/audio_queue.h"

namespace desktop::services::transcription {

AudioQueue::AudioQueue(std::size_t capacity) : capacity_(capacity) {
  auto [tx, rx] = runtime::channel<QueuedChunk>(capacity);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

AudioQueue::Pushed AudioQueue::push(QueuedChunk chunk) {
  std::lock_guard lock(push_mu_);
  if (tx_.is_closed()) return Pushed::closed;
  bool made_room = false;
  // Room is made before the send, which consumes its argument even when it refuses it. A pop
  // between its take and its count makes the queue look fuller than it is, which can cost one
  // chunk more at the bound and nothing else.
  if (queued_.load() >= capacity_) {
    if (auto oldest = rx_.try_recv(); oldest.ok()) {
      queued_.fetch_sub(1);
      queued_bytes_.fetch_sub(oldest.value().bytes.size());
      dropped_chunks_.fetch_add(1, std::memory_order_relaxed);
      dropped_bytes_.fetch_add(oldest.value().bytes.size(), std::memory_order_relaxed);
      made_room = true;
    }
  }
  // Counted before the send, so that a pop never counts below zero.
  const auto bytes = chunk.bytes.size();
  queued_.fetch_add(1);
  queued_bytes_.fetch_add(bytes);
  if (!tx_.try_send(std::move(chunk))) {
    queued_.fetch_sub(1);
    queued_bytes_.fetch_sub(bytes);
    return Pushed::closed;
  }
  return made_room ? Pushed::made_room : Pushed::queued;
}

boost::asio::awaitable<std::optional<QueuedChunk>> AudioQueue::pop() {
  auto chunk = co_await rx_.recv();
  if (chunk) {
    queued_.fetch_sub(1);
    queued_bytes_.fetch_sub(chunk->bytes.size());
  }
  co_return chunk;
}

std::optional<QueuedChunk> AudioQueue::try_pop() {
  auto chunk = rx_.try_recv();
  if (!chunk.ok()) return std::nullopt;
  queued_.fetch_sub(1);
  queued_bytes_.fetch_sub(chunk.value().bytes.size());
  return std::move(chunk).value();
}

void AudioQueue::close() {
  tx_.close();
}

AudioQueue::Dropped AudioQueue::take_dropped() {
  return {dropped_chunks_.exchange(0, std::memory_order_relaxed),
          dropped_bytes_.exchange(0, std::memory_order_relaxed)};
}

}  // namespace desktop::services::transcription
