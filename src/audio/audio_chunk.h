// AudioChunk: mono 32-bit floats at 16000 Hz, at most 1024 samples (one resampler pass), no
// header or timestamp: queue order is the only time base.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <cstdint>
#include <vector>

#include "runtime/result.h"

namespace desktop::audio {

using AudioChunk = std::vector<float>;

inline constexpr std::uint32_t kTargetSampleRate = 16000;
inline constexpr std::size_t kResamplerChunkSize = 1024;

enum class ChunkSendError { Full, Closed };

// How the failure shows in log lines.
inline std::string_view send_error_text(ChunkSendError e) {
  return e == ChunkSendError::Full ? "Full(..)" : "Closed(..)";
}

// The producer's end of a chunk queue: never waits, locks or allocates (make_chunk_queue); it
// copies the frames into a buffer of its own.
class ChunkSender {
 public:
  virtual ~ChunkSender() = default;
  virtual Result<void, ChunkSendError> try_send(std::span<const float> frames) = 0;
};

using ChunkSenderPtr = std::shared_ptr<ChunkSender>;

}  // namespace desktop::audio
