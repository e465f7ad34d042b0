// The system-audio source: a loopback capture of the default output device, averaged to mono
// and appended to a shared sample buffer that the poller drains.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/device_utils.h"
#include "platform/audio_device.h"
#include "runtime/result.h"

namespace desktop::audio {

// First-in-first-out mono samples; starts with room for 5 s and grows when fuller.
class SampleFifo {
 public:
  explicit SampleFifo(std::size_t capacity) : data_(std::max<std::size_t>(capacity, 1)) {}
  void push(float sample);
  std::size_t pop_into(std::span<float> out);
  std::size_t size() const { return size_; }

 private:
  std::vector<float> data_;
  std::size_t head_ = 0, size_ = 0;
};

class SystemAudioSource {
 public:
  // Starts the loopback stream of the default output device. The process id only names the
  // capture in the log: the capture always covers everything the device plays.
  static Result<std::unique_ptr<SystemAudioSource>, AudioError> start(platform::AudioHost& host,
                                                                      std::uint32_t process_id);
  ~SystemAudioSource();
  SystemAudioSource(const SystemAudioSource&) = delete;
  SystemAudioSource& operator=(const SystemAudioSource&) = delete;

  // Moves up to out.size() of the oldest samples into `out`; 0 once stopped.
  std::size_t read_samples(std::span<float> out);
  std::size_t available() const;
  std::uint32_t sample_rate() const { return sample_rate_; }

  // Shared with the stream's data callback.
  struct Shared {
    explicit Shared(std::size_t capacity) : buffer(capacity) {}
    mutable std::mutex mutex;
    SampleFifo buffer;
    std::atomic<bool> running{true};
  };

 private:
  SystemAudioSource(std::shared_ptr<Shared> shared, std::uint32_t sample_rate)
      : shared_(std::move(shared)), sample_rate_(sample_rate) {}
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<platform::InputStream> stream_;
  std::uint32_t sample_rate_;
};

// Appends one interleaved block as mono: each frame's mean; a short last frame is divided by
// the full channel count too.
template <class T>
void append_mono(SampleFifo& fifo, std::span<const T> block, std::uint16_t channels);

Result<std::unique_ptr<SystemAudioSource>, AudioError> create_system_audio_source(
    platform::AudioHost& host, std::uint32_t process_id);

}  // namespace desktop::audio
