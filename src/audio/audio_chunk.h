// AudioChunk: mono 32-bit floats at 16000 Hz, at most 1024 samples (one resampler pass), no
// header or timestamp: queue order is the only time base.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/result.h"

namespace desktop::audio {

using AudioChunk = std::vector<float>;

inline constexpr std::size_t kChunkQueueCapacity = 16384;
inline constexpr std::uint32_t kTargetSampleRate = 16000;
inline constexpr std::size_t kResamplerChunkSize = 1024;

enum class ChunkSendError { Full, Closed };

// How the failure shows in log lines.
inline std::string_view send_error_text(ChunkSendError e) {
  return e == ChunkSendError::Full ? "Full(..)" : "Closed(..)";
}

// The producer's end of a chunk queue: never waits. The sender builds the chunk from the frames,
// so the audio path itself needs no allocation.
class ChunkSender {
 public:
  virtual ~ChunkSender() = default;
  virtual Result<void, ChunkSendError> try_send(std::span<const float> frames) = 0;
};

using ChunkSenderPtr = std::shared_ptr<ChunkSender>;

// Adapts a channel sender whose try_send(AudioChunk) reports an error enum with `full` and
// `closed` (runtime::Sender<AudioChunk>).
template <class Tx>
class ChannelChunkSender : public ChunkSender {
 public:
  explicit ChannelChunkSender(Tx tx) : tx_(std::move(tx)) {}
  Result<void, ChunkSendError> try_send(std::span<const float> frames) override {
    auto sent = tx_.try_send(AudioChunk(frames.begin(), frames.end()));
    if (sent) return {};
    using E = std::decay_t<decltype(sent.error())>;
    return Err(sent.error() == E::full ? ChunkSendError::Full : ChunkSendError::Closed);
  }

 private:
  Tx tx_;
};

template <class Tx>
ChunkSenderPtr make_chunk_sender(Tx tx) {
  return std::make_shared<ChannelChunkSender<Tx>>(std::move(tx));
}

}  // namespace desktop::audio
