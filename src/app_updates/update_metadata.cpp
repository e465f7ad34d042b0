/*
 * Renders update metadata in two forms: debug text under the fields' own names, and JSON with a
 * camel-case "currentVersion".
 */
#include "app_updates/update_metadata.h"

#include <nlohmann/json.hpp>

#include "runtime/debug_text.h"

namespace desktop::app_updates {

std::string debug_text(const UpdateMetadata& metadata) {
  return runtime::DebugStruct("UpdateMetadata")
      .field("version", metadata.version)
      .field("current_version", metadata.current_version)
      .field("date", metadata.date)
      .field("body", metadata.body)
      .finish();
}

namespace {
nlohmann::json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}
}  // namespace

// An unset date or body is written as null, not left out, so the object has the same four keys
// each time.
void to_json(nlohmann::json& out, const UpdateMetadata& metadata) {
  out = nlohmann::json{{"version", metadata.version},
                       {"currentVersion", metadata.current_version},
                       {"date", or_null(metadata.date)},
                       {"body", or_null(metadata.body)}};
}

}  // namespace desktop::app_updates
