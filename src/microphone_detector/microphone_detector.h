// One look at whether another application uses the microphone: from the per-user consent
// store (where the operating system keeps it), or from the audio server's recordings.
#pragma once

#include <optional>
#include <string>

#include "platform/consent_store.h"
#include "platform/microphone_use.h"
#include "runtime/result.h"

namespace desktop::microphone_detector {

inline constexpr std::string_view kConsentStorePath =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    "microphone";
inline constexpr std::string_view kDefaultDeviceName = "Default Microphone";

struct MicrophoneUsage {
  std::string device_name = std::string(kDefaultDeviceName);
  std::string device_manufacturer;
  bool in_use = false;
  // The device the use records from, where the source knows it (the companion-device rule).
  std::optional<std::string> active_device;
};

// Walks the direct entries of the consent store and stops at the first whose last start is later
// than its last stop. "Command failed: Failed to open registry key: {}" when the store is closed.
Result<MicrophoneUsage> detect_microphone_usage(platform::ConsentStore& store);

// The same question put to the audio server; the manufacturer is "Linux".
Result<MicrophoneUsage> detect_microphone_usage(platform::MicrophoneUseProbe& probe);

}  // namespace desktop::microphone_detector
