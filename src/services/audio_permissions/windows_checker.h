// The microphone verdict from the per-user consent store (Windows privacy settings).
#pragma once

#include <memory>
#include <string>

#include "platform/consent_store.h"
#include "services/audio_permissions/audio_permissions.h"

namespace desktop::services::audio_permissions {

inline constexpr std::string_view kMicrophoneConsentStore =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    "microphone";

class WindowsPermissionChecker : public AudioPermissionChecker {
 public:
  // `app_name` recognises the program's own entry in the store.
  WindowsPermissionChecker(std::shared_ptr<platform::ConsentStore> store, std::string app_name)
      : store_(std::move(store)), app_name_(std::move(app_name)) {}

  PermissionStatus check_permissions() override;
  Result<PermissionStatus> ensure_permissions() override;
  void describe_microphone_apps() override;

 private:
  std::shared_ptr<platform::ConsentStore> store_;
  std::string app_name_;
};

}  // namespace desktop::services::audio_permissions
