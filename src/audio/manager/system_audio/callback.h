// The system-audio poller: takes fixed blocks from the loopback source, resamples them to
// 16 kHz and try-sends them on the system-audio queue; one poller per process, registered in a
// process-wide stop slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <utility>  // before Asio
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/audio_chunk.h"
#include "audio/resampler.h"
#include "audio/system_audio.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::audio::manager::system_audio {

struct ResamplerConfig {
  std::size_t chunk_size = kResamplerChunkSize;
  std::uint32_t input_rate = 48000;
  std::uint32_t output_rate = kTargetSampleRate;
};

struct SharedResampler {
  std::mutex mutex;
  std::unique_ptr<FftResampler> resampler;
};

Result<std::shared_ptr<SharedResampler>> create_system_audio_resampler(
    const ResamplerConfig& config);

// One pass over the first n samples of the read block.
Result<std::size_t> resample_system_audio(SharedResampler& resampler, std::span<const float> block,
                                          std::size_t n, std::span<float> output);

// The stop queue of one poller (capacity 1, unit messages). The receiver lives in the poller
// task; when the task is gone without a stop, the sender can tell.
class PollerStopSender {
 public:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<bool> receiver_alive{true};
  };
  explicit PollerStopSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // False when the receiver is gone.
  bool send() {
    state_->stop.store(true);
    return state_->receiver_alive.load();
  }
  bool receiver_alive() const { return state_->receiver_alive.load(); }

 private:
  std::shared_ptr<State> state_;
};

class PollerStopReceiver {
 public:
  explicit PollerStopReceiver(std::shared_ptr<PollerStopSender::State> state)
      : state_(std::move(state)) {}
  PollerStopReceiver(PollerStopReceiver&&) noexcept = default;
  ~PollerStopReceiver() {
    if (state_) state_->receiver_alive.store(false);
  }
  bool stop_requested() const { return state_->stop.load(); }

 private:
  std::shared_ptr<PollerStopSender::State> state_;
};

std::pair<PollerStopSender, PollerStopReceiver> poller_stop_channel();

// The process-wide slot of the running poller's stop sender.
class PollerStopSlot {
 public:
  // A sender whose poller is gone counts as empty.
  bool active();
  void put(PollerStopSender sender);
  std::optional<PollerStopSender> take();

 private:
  std::mutex mutex_;
  std::optional<PollerStopSender> sender_;
};

PollerStopSlot& poller_stop_slot();

// Once per capture: creates the source and the resampler and spawns the poller on `executor`.
// A poller already registered makes this a no-op that succeeds.
Status start_system_audio(platform::AudioHost& host, ChunkSenderPtr sys_tx,
                          std::shared_ptr<services::event_bus::EventBus> event_bus,
                          const boost::asio::any_io_executor& executor);

// Takes the sender out of the slot and sends the stop message without waiting.
void stop_system_audio();

boost::asio::awaitable<void> poll_system_audio(
    std::unique_ptr<SystemAudioSource> source, std::shared_ptr<SharedResampler> resampler,
    PollerStopReceiver stop, ChunkSenderPtr sys_tx,
    std::shared_ptr<services::event_bus::EventBus> event_bus);

}  // namespace desktop::audio::manager::system_audio
