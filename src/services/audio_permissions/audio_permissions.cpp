/*
 * Renders a permission verdict as JSON and as debug text. Both take the name from kind_name, and
 * the message appears only for Error.
 */
#include "services/audio_permissions/audio_permissions.h"

#include <nlohmann/json.hpp>

#include "runtime/debug_text.h"

namespace desktop::services::audio_permissions {
namespace {

std::string_view kind_name(PermissionStatus::Kind kind) {
  // Indexed by the enumerator's value, so the order must follow Kind: Denied is 4 and picks the
  // fifth name. A new kind needs its name at the same position.
  static constexpr std::string_view kNames[] = {
      "AllGranted", "NotRequested", "MicOnlyGranted", "SystemAudioOnlyGranted", "Denied", "Error"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace

nlohmann::json to_json(const PermissionStatus& status) {
  nlohmann::json j = {{"type", kind_name(status.kind)}};
  if (status.kind == PermissionStatus::Kind::Error) j["message"] = status.message;
  return j;
}

std::string debug_text(const PermissionStatus& status) {
  if (status.kind == PermissionStatus::Kind::Error) {
    return "Error(" + runtime::debug_quoted(status.message) + ")";
  }
  return std::string(kind_name(status.kind));
}

}  // namespace desktop::services::audio_permissions
