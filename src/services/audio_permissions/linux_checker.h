// Linux has no microphone consent store: the audio server lets every program of the session
// record, so the verdict is granted whenever an input device exists.
#pragma once

#include <memory>

#include "platform/audio_device.h"
#include "services/audio_permissions/audio_permissions.h"

namespace desktop::services::audio_permissions {

class LinuxPermissionChecker : public AudioPermissionChecker {
 public:
  explicit LinuxPermissionChecker(std::shared_ptr<platform::AudioHost> host)
      : host_(std::move(host)) {}
  PermissionStatus check_permissions() override;
  Result<PermissionStatus> ensure_permissions() override;
  void describe_microphone_apps() override {}

 private:
  std::shared_ptr<platform::AudioHost> host_;
};

}  // namespace desktop::services::audio_permissions
