// The system-audio source: a loopback capture of the default output device, averaged to mono
// and appended to a shared sample buffer that the poller drains.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/device_utils.h"
#include "platform/audio_device.h"
#include "runtime/result.h"

namespace desktop::audio {

// First-in-first-out mono samples between the loopback callback (the one producer) and the
// poller (the one consumer): sized once, lock-free; a sample that finds it full is dropped and
// counted.
class SampleFifo {
 public:
  explicit SampleFifo(std::size_t capacity) : data_(std::max<std::size_t>(capacity, 1)) {}
  // False (and counted) when full.
  bool push(float sample);
  std::size_t pop_into(std::span<float> out);
  std::size_t size() const;
  std::size_t capacity() const { return data_.size(); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::vector<float> data_;
  std::atomic<std::size_t> head_{0}, tail_{0};  // running counts of samples taken and put
  std::atomic<std::uint64_t> dropped_{0};
};

class Wakeup;

class SystemAudioSource {
 public:
  // Starts the loopback stream of the default output device. The process id only names the
  // capture in the log: the capture always covers everything the device plays. `wakeup`, when
  // given, is written once a block asked for with wake_when() is buffered and when the stream
  // fails.
  static Result<std::unique_ptr<SystemAudioSource>, AudioError> start(
      platform::AudioHost& host, std::uint32_t process_id,
      std::shared_ptr<const Wakeup> wakeup = nullptr);
  ~SystemAudioSource();
  SystemAudioSource(const SystemAudioSource&) = delete;
  SystemAudioSource& operator=(const SystemAudioSource&) = delete;

  // Moves up to out.size() of the oldest samples into `out`; 0 once stopped.
  std::size_t read_samples(std::span<float> out);
  std::size_t available() const;
  // Asks for the wake-up once `samples` are buffered; false when they already are (nothing is
  // then asked).
  bool wake_when(std::size_t samples);
  std::uint32_t sample_rate() const { return sample_rate_; }
  // The output device whose loopback this is ("" when its id is unreadable).
  const std::string& device_id() const { return device_id_; }
  // The stream reported an error (the server went away, the device vanished): reopen it.
  bool failed() const { return shared_->failed.load(std::memory_order_acquire); }
  // Samples lost because the poller fell 5 s behind.
  std::uint64_t dropped_samples() const { return shared_->buffer.dropped(); }

  // Shared with the stream's data callback.
  struct Shared {
    explicit Shared(std::size_t capacity) : buffer(capacity) {}
    // After a block was appended: the wake-up when the poller asked for what is buffered now.
    void appended();
    void note_failure();
    SampleFifo buffer;
    std::atomic<bool> running{true};
    std::atomic<bool> failed{false};
    std::shared_ptr<const Wakeup> wakeup;
    static constexpr std::size_t kNotWaiting = std::size_t(-1);
    std::atomic<std::size_t> wake_at{kNotWaiting};
  };

 private:
  SystemAudioSource(std::shared_ptr<Shared> shared, std::uint32_t sample_rate)
      : shared_(std::move(shared)), sample_rate_(sample_rate) {}
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<platform::InputStream> stream_;
  std::uint32_t sample_rate_;
  std::string device_id_;
};

// Appends one interleaved block as mono: each frame's mean; a short last frame is divided by
// the full channel count too.
template <class T>
void append_mono(SampleFifo& fifo, std::span<const T> block, std::uint16_t channels);

Result<std::unique_ptr<SystemAudioSource>, AudioError> create_system_audio_source(
    platform::AudioHost& host, std::uint32_t process_id,
    std::shared_ptr<const Wakeup> wakeup = nullptr);

}  // namespace desktop::audio
