// The device records several subsystems read: an audio device as listed, and the microphone's
// state. Standard library only, so readers need not include the event variant.
#pragma once

#include <string>

namespace desktop::records {

struct DeviceInfo {
  std::string device_id;
  std::string device_name;
  bool is_input = false;
  bool is_default = false;

  bool operator==(const DeviceInfo&) const = default;
};

enum class MicrophoneState { Off, StreamingAudio };

}  // namespace desktop::records
