// The microphone permission verdict and the checker interface.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "runtime/result.h"

namespace desktop::services::audio_permissions {

// A verdict as a plain value: the factories leave `message` empty except for error(), and equality
// compares the message as well as the kind.
struct PermissionStatus {
  // The order matters: kind_name uses these values as indexes into its table.
  enum class Kind {
    AllGranted,
    NotRequested,
    MicOnlyGranted,
    SystemAudioOnlyGranted,
    Denied,
    Error
  };
  Kind kind = Kind::AllGranted;
  std::string message;  // Error only

  static PermissionStatus all_granted() { return {Kind::AllGranted, {}}; }
  static PermissionStatus denied() { return {Kind::Denied, {}}; }
  static PermissionStatus error(std::string m) { return {Kind::Error, std::move(m)}; }
  bool operator==(const PermissionStatus&) const = default;
};

// {"type":"Denied"}, {"type":"Error","message":"..."}
nlohmann::json to_json(const PermissionStatus& status);
// Denied, Error("...")
std::string debug_text(const PermissionStatus& status);

class AudioPermissionChecker {
 public:
  virtual ~AudioPermissionChecker() = default;
  virtual PermissionStatus check_permissions() = 0;
  // The Result leaves room for a failure separate from an Error verdict. The Linux and Windows
  // checkers both simply return what check_permissions finds.
  virtual Result<PermissionStatus> ensure_permissions() = 0;
  virtual void describe_microphone_apps() = 0;
};

}  // namespace desktop::services::audio_permissions
