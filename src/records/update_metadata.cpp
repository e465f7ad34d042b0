/*
 * Renders update metadata as debug text and as JSON, with one shared template behind the sorted
 * and the insertion-ordered JSON types.
 */
#include "records/update_metadata.h"

#include <nlohmann/json.hpp>

#include "runtime/debug_text.h"

namespace desktop::records {

std::string debug_text(const UpdateMetadata& metadata) {
  return runtime::DebugStruct("UpdateMetadata")
      .field("version", metadata.version)
      .field("current_version", metadata.current_version)
      .field("date", metadata.date)
      .field("body", metadata.body)
      .finish();
}

namespace {
template <class Json>
Json or_null(const std::optional<std::string>& text) {
  // Both branches are spelled as Json so the conditional has one type. An absent text becomes an
  // explicit null, so the key is still written.
  return text ? Json(*text) : Json(nullptr);
}

template <class Json>
void write(Json& out, const UpdateMetadata& metadata) {
  // Replaces whatever out held before, so no old keys survive.
  out = Json::object();
  out["version"] = metadata.version;
  out["currentVersion"] = metadata.current_version;
  out["date"] = or_null<Json>(metadata.date);
  out["body"] = or_null<Json>(metadata.body);
}
}  // namespace

void to_json(nlohmann::json& out, const UpdateMetadata& metadata) {
  write(out, metadata);
}

void to_json(nlohmann::ordered_json& out, const UpdateMetadata& metadata) {
  write(out, metadata);
}

}  // namespace desktop::records
