/*
 * Reports whether the microphone is in use at the moment of the call; the argument's type selects
 * the consent store or the audio server as the source, and no state is kept between calls.
 */
#include "microphone_detector/microphone_detector.h"

namespace desktop::microphone_detector {

Result<MicrophoneUsage> detect_microphone_usage(platform::ConsentStore& store) {
  MicrophoneUsage usage;
  usage.device_manufacturer = "Windows";
  auto root = store.open_current_user(kConsentStorePath);
  if (!root) return Err("Command failed: Failed to open registry key: " + root.error());
  for (const auto& name : (*root)->subkey_names()) {
    // An unreadable name is the empty one, which opens the store's own key.
    auto entry = (*root)->open_subkey(name.value_or(""));
    if (!entry) continue;
    auto start = (*entry)->read_u64("LastUsedTimeStart");
    auto stop = (*entry)->read_u64("LastUsedTimeStop");
    // An entry lacking either time is skipped, as is one that does not open, so one bad entry does
    // not hide the others.
    if (!start || !stop) continue;
    // Start 200 with stop 100 means still recording; equal times, or start 100 with stop 200, mean
    // finished.
    if (*start > *stop) {
      usage.in_use = true;
      return usage;
    }
  }
  return usage;
}

// A probe error is passed on unchanged. The device goes into `active_device`, while `device_name`
// keeps its default.
Result<MicrophoneUsage> detect_microphone_usage(platform::MicrophoneUseProbe& probe) {
  auto use = probe.current_use();
  if (!use) return Err(use.error());
  MicrophoneUsage usage;
  usage.device_manufacturer = "Linux";
  usage.in_use = use->in_use;
  usage.active_device = use->device;
  return usage;
}

}  // namespace desktop::microphone_detector
