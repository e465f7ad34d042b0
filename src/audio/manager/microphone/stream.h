// One running microphone capture: the device stream and the `active` flag its callback reads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "audio/audio_chunk.h"
#include "platform/audio_device.h"
#include "runtime/result.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::audio::manager::microphone {

class MicrophoneStream {
 public:
  // Builds and starts a stream on the device with its default input configuration.
  static Result<MicrophoneStream> open(platform::Device& device,
                                       std::shared_ptr<services::event_bus::EventBus> event_bus,
                                       ChunkSenderPtr mic_tx,
                                       std::shared_ptr<std::atomic<bool>> active);

  MicrophoneStream(MicrophoneStream&&) noexcept = default;
  MicrophoneStream& operator=(MicrophoneStream&&) noexcept = default;
  ~MicrophoneStream() = default;  // dropping the device stream stops it

  // After this every callback returns at once; the device keeps running.
  void deactivate() { active_->store(false, std::memory_order_release); }
  bool is_active() const { return active_->load(std::memory_order_acquire); }

 private:
  MicrophoneStream(std::unique_ptr<platform::InputStream> stream,
                   std::shared_ptr<std::atomic<bool>> active)
      : stream_(std::move(stream)), active_(std::move(active)) {}
  std::unique_ptr<platform::InputStream> stream_;
  std::shared_ptr<std::atomic<bool>> active_;
};

}  // namespace desktop::audio::manager::microphone
