// A microphone opener over a device layer (the fake one or the audio server) that the test can
// script: opens that fail by device id, and a sender kept past its stream so that the
// microphone queue never closes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/manager/microphone/opener.h"

namespace desktop::testing {

class ScriptedOpener final : public audio::manager::microphone::MicrophoneOpener {
 public:
  using Entry = audio::manager::microphone::InputDeviceEntry;

  explicit ScriptedOpener(std::shared_ptr<platform::AudioHost> host) : inner_(std::move(host)) {}

  std::vector<Entry> enumerate_inputs() override { return inner_.enumerate_inputs(); }

  Result<audio::manager::microphone::MicrophoneStream> open_input(
      const Entry* device, std::shared_ptr<services::event_bus::EventBus> event_bus,
      audio::ChunkSenderPtr mic_tx) override {
    const std::string id = device ? device->id : std::string("(default)");
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(id);
      if (keep_sender_) kept_ = mic_tx;
      if (auto it = failures_.find(id); it != failures_.end()) return Err(it->second);
    }
    return inner_.open_input(device, std::move(event_bus), std::move(mic_tx));
  }

  // Opens of this id ("(default)" for the system default) fail with `error`.
  void fail(std::string id, std::string error) {
    std::lock_guard lock(mutex_);
    failures_[std::move(id)] = std::move(error);
  }
  void keep_sender() {
    std::lock_guard lock(mutex_);
    keep_sender_ = true;
  }
  audio::ChunkSenderPtr kept_sender() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  void release_sender() {
    std::lock_guard lock(mutex_);
    kept_.reset();
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  audio::manager::microphone::DeviceMicrophoneOpener inner_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> opened_;
  bool keep_sender_ = false;
  audio::ChunkSenderPtr kept_;
};

}  // namespace desktop::testing
