// Lists the input devices and opens one of them; the fallback over every input when a capture
// starts, and the device choice of a microphone restart.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/manager/microphone/stream.h"

namespace desktop::audio::manager::microphone {

struct InputDeviceEntry {
  std::string id;    // "<host>:<endpoint id>", stable across enumerations
  std::string name;  // display name
  bool is_default = false;

  bool operator==(const InputDeviceEntry&) const = default;
};

class MicrophoneOpener {
 public:
  virtual ~MicrophoneOpener() = default;
  // Default device first; never fails (problems give a shorter list).
  virtual std::vector<InputDeviceEntry> enumerate_inputs() = 0;
  // Without a device, the system default input.
  virtual Result<MicrophoneStream> open_input(
      const InputDeviceEntry* device, std::shared_ptr<services::event_bus::EventBus> event_bus,
      ChunkSenderPtr mic_tx) = 0;
};

// Opens devices of the audio device layer.
class DeviceMicrophoneOpener : public MicrophoneOpener {
 public:
  explicit DeviceMicrophoneOpener(std::shared_ptr<platform::AudioHost> host)
      : host_(std::move(host)) {}
  std::vector<InputDeviceEntry> enumerate_inputs() override;
  Result<MicrophoneStream> open_input(const InputDeviceEntry* device,
                                      std::shared_ptr<services::event_bus::EventBus> event_bus,
                                      ChunkSenderPtr mic_tx) override;

 private:
  std::shared_ptr<platform::AudioHost> host_;
};

struct OpenedMicrophone {
  std::optional<InputDeviceEntry> entry;  // none when the system default was opened blind
  MicrophoneStream stream;
};

// The default device first, then every other input in turn.
Result<OpenedMicrophone> open_microphone_with_fallback(
    MicrophoneOpener& opener, std::shared_ptr<services::event_bus::EventBus> event_bus,
    const ChunkSenderPtr& mic_tx);

enum class MicRestartTarget { DefaultDevice, SameDevice, NextDevice };
std::string_view restart_target_name(MicRestartTarget target);

struct RestartChoice {
  std::optional<InputDeviceEntry> chosen;  // none: open the system default
  bool reset_tried = false;
};

RestartChoice choose_restart_device(MicRestartTarget target,
                                    const std::vector<InputDeviceEntry>& entries,
                                    const std::vector<std::string>& tried,
                                    const std::optional<InputDeviceEntry>& current);

}  // namespace desktop::audio::manager::microphone
