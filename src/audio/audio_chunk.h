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

// TooLarge: more frames than one chunk holds; nothing is sent.
enum class ChunkSendError { Full, Closed, TooLarge };

// How the failure shows in log lines.
inline std::string_view send_error_text(ChunkSendError e) {
  constexpr std::string_view kTexts[] = {"Full(..)", "Closed(..)", "TooLarge(..)"};
  return kTexts[static_cast<int>(e)];
}

// What an audio callback has to report (a log line, an event), handed to the consumer's side
// beside the chunks: the callback itself never logs, publishes, locks or allocates.
struct ChunkNotice {
  enum class Kind : std::uint8_t { BlockSize, Silence, Downmix, ResamplerError, SendFailed };
  Kind kind = Kind::BlockSize;
  std::uint64_t value = 0;  // frames, callbacks, channels, occurrence or chunk size
  ChunkSendError send_error = ChunkSendError::Full;
  char text[120] = {};  // an error text, cut to fit
};

// The producer's end of a chunk queue: never waits, locks or allocates (make_chunk_queue); it
// copies the frames into a buffer of its own.
class ChunkSender {
 public:
  virtual ~ChunkSender() = default;
  virtual Result<void, ChunkSendError> try_send(std::span<const float> frames) = 0;
  // Queues a notice for the consumer; false when it cannot be queued (no room, nobody reads).
  virtual bool post_notice(const ChunkNotice&) { return false; }
};

using ChunkSenderPtr = std::shared_ptr<ChunkSender>;

}  // namespace desktop::audio
