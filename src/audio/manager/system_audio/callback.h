// The system-audio poller: takes fixed blocks from the loopback source, resamples them to
// 16 kHz and try-sends them on the system-audio queue; one poller per process, registered in a
// process-wide stop slot. It reopens the loopback when its stream fails (the server went away)
// and when the default output changes, so the capture follows what the user hears.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/audio_chunk.h"
#include "audio/resampler.h"
#include "audio/system_audio.h"
#include "audio/wakeup.h"
#include "runtime/clock.h"
#include "runtime/throttle.h"

namespace desktop::runtime {
class Runtime;
}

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

// The poller's work between two waits: every ready block is read, resampled and sent, with
// blocks reused, so the steady state allocates nothing.
class SystemAudioDrain {
 public:
  SystemAudioDrain(std::shared_ptr<SharedResampler> resampler, ChunkSenderPtr sys_tx);
  // True when at least one block was taken.
  bool drain(SystemAudioSource& source);
  // After a reopen on a device with another rate.
  void replace_resampler(std::shared_ptr<SharedResampler> resampler);
  // At a reopen, before `fresh` replaces `old`, so the lane neither repeats nor skips time. What
  // `old` still holds and `fresh` buffered while it was opened end at the same moment, `fresh`
  // taking over where it began: beyond what `old` holds it covers time already delivered and is
  // skipped; short of it, `old`'s samples up to `fresh`'s first one go out before it (at one
  // rate; across rates they are dropped and that time is skipped).
  struct Splice {
    std::size_t skipped = 0;  // of `fresh`'s samples
    std::size_t carried = 0;  // of `old`'s, sent first
  };
  Splice splice(SystemAudioSource& old, SystemAudioSource& fresh);
  // What the source must hold for the next pass: one pass's worth, less what is carried over.
  std::size_t needed() const { return needed_ - std::min(carry_.size() - carry_at_, needed_); }

 private:
  std::shared_ptr<SharedResampler> resampler_;
  ChunkSenderPtr sys_tx_;
  std::size_t needed_ = 0;
  std::vector<float> read_block_, output_;
  std::vector<float> carry_;  // the previous output's last samples, sent before the source's
  std::size_t carry_at_ = 0;
  runtime::OnceLatch send_failed_;
};

// Between looks while there is no source (a reopen under way).
inline constexpr std::chrono::milliseconds kSystemAudioPollInterval{2};
// The longest the poller parks while its source fills: the output check, a finished reopen and
// the stop are looked at least this often (the stop and a failed stream also wake it at once).
inline constexpr std::chrono::milliseconds kSystemAudioLongestPark{50};
// How often the poller asks which output is the default (on a host without change notices), and
// retries a failed reopen.
inline constexpr std::chrono::milliseconds kOutputCheckInterval{1000};

// The stop queue of one poller (capacity 1, unit messages). The receiver lives in the poller
// task; when the task is gone without a stop, the sender can tell.
class PollerStopSender {
 public:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<bool> receiver_alive{true};
    // What the poller parks on; also handed to each source it opens.
    std::shared_ptr<const Wakeup> wakeup = std::make_shared<Wakeup>();
  };
  explicit PollerStopSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // False when the receiver is gone.
  bool send() {
    state_->stop.store(true);
    state_->wakeup->notify();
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
  const std::shared_ptr<const Wakeup>& wakeup() const { return state_->wakeup; }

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

// Once per capture: creates the source and the resampler and spawns the poller on `runtime`,
// whose blocking pool does the device calls of a reopen. A poller already registered makes this
// a no-op that succeeds. `clock` must outlive the poller.
Status start_system_audio(std::shared_ptr<platform::AudioHost> host, ChunkSenderPtr sys_tx,
                          std::shared_ptr<services::event_bus::EventBus> event_bus,
                          runtime::Runtime& runtime, runtime::Clock& clock);

// Takes the sender out of the slot and sends the stop message without waiting.
void stop_system_audio();

struct PollerContext {
  std::shared_ptr<platform::AudioHost> host;
  runtime::Runtime* runtime;
  runtime::Clock* clock;
};

boost::asio::awaitable<void> poll_system_audio(
    std::unique_ptr<SystemAudioSource> source, std::shared_ptr<SharedResampler> resampler,
    PollerStopReceiver stop, ChunkSenderPtr sys_tx,
    std::shared_ptr<services::event_bus::EventBus> event_bus, PollerContext context);

// Back to zero, so a new capture session logs the first of each repeated error again.
void reset_occurrence_counters();

}  // namespace desktop::audio::manager::system_audio
