// The microphone data callback: converts and de-interleaves each device block, watches for
// prolonged silence, and resamples every full input chunk to 16 kHz mono chunks. It never logs,
// publishes, locks or allocates: what it has to report goes to the chunk queue as a notice, and
// report_notice() logs or publishes it on the consumer's side.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/audio_chunk.h"
#include "audio/resampler.h"
#include "runtime/throttle.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::audio::manager::microphone {

// Consecutive callbacks with a peak below this count as silent.
inline constexpr float kSilencePeak = 1e-4f;
// More silent callbacks than this in a row report MicrophonePermissionLost. A callback counts as
// the 10 ms block the stream asks for, so the rule means 1.02 s of silence whatever block size
// the server delivers.
inline constexpr std::uint32_t kSilentCallbackLimit = 100;
inline constexpr std::uint32_t kCallbacksPerSecond = 100;

// State of one stream's data callback; lives on the device layer's stream thread.
class MicCallback {
 public:
  MicCallback(ChunkSenderPtr mic_tx, std::shared_ptr<std::atomic<bool>> active,
              std::uint16_t channels, std::unique_ptr<FftResampler> resampler,
              std::uint32_t sample_rate);

  void operator()(std::span<const float> block) { on_block(block); }
  void operator()(std::span<const std::int16_t> block) { on_block(block); }
  void operator()(std::span<const std::uint16_t> block) { on_block(block); }

  std::size_t input_chunk() const { return input_chunk_; }
  std::size_t block_size() const { return block_size_; }
  // Consecutive silence, in 10 ms callbacks.
  std::uint32_t silent_callbacks() const {
    return std::uint32_t(silent_frames_.load() / frames_per_callback_);
  }
  const std::vector<float>& channel_buffer(std::size_t c) const { return buffers_[c]; }

 private:
  template <class T>
  void on_block(std::span<const T> block);
  void after_block(float peak, std::size_t frames);
  void process_mic_input();

  ChunkSenderPtr mic_tx_;
  std::shared_ptr<std::atomic<bool>> active_;
  std::uint16_t channels_;
  std::unique_ptr<FftResampler> resampler_;
  std::size_t input_chunk_;
  std::vector<std::vector<float>> buffers_;
  // Reused every pass, so the steady state allocates nothing.
  std::vector<std::vector<float>> pass_blocks_;
  std::vector<float> mono_;
  std::vector<float> output_;
  std::size_t block_size_ = 0;
  std::uint64_t frames_per_callback_;
  std::atomic<std::uint64_t> silent_frames_{0};
  runtime::OnceLatch send_failed_;
};

// Back to zero, so a new capture session logs the first of each repeated error again.
void reset_occurrence_counters();

// Logs or publishes what the callback reported; runs where the microphone's chunks are taken.
void report_notice(const ChunkNotice& notice, services::event_bus::EventBus& event_bus);

}  // namespace desktop::audio::manager::microphone
