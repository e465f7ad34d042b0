/*
 * Derives the microphone verdict from the audio host's list of input devices. Each call asks the
 * host again, so a device plugged in later changes the next answer.
 */
#include "services/audio_permissions/linux_checker.h"

#include "runtime/log.h"

namespace desktop::services::audio_permissions {
namespace {

constexpr std::string_view kTarget = "desktop_lib::services::audio_permissions::linux_checker";

}  // namespace

PermissionStatus LinuxPermissionChecker::check_permissions() {
  auto inputs = host_->input_devices();
  // A failed query becomes an Error verdict carrying the host's text, which keeps it apart from
  // Denied, the answer for an empty list.
  if (!inputs) {
    log::info(kTarget, "Audio server unavailable: {}", inputs.error());
    return PermissionStatus::error(inputs.error());
  }
  if (inputs.value().empty()) {
    log::info(kTarget, "No input device: microphone access denied");
    return PermissionStatus::denied();
  }
  log::info(kTarget, "All audio permissions granted (no consent store on Linux)");
  return PermissionStatus::all_granted();
}

Result<PermissionStatus> LinuxPermissionChecker::ensure_permissions() {
  return check_permissions();
}

}  // namespace desktop::services::audio_permissions
