// The summary of an available update: what the update check finds, what the page is told.
#pragma once

#include <optional>
#include <string>
#include <nlohmann/json_fwd.hpp>

namespace desktop::records {

struct UpdateMetadata {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;

  bool operator==(const UpdateMetadata&) const = default;
};

std::string debug_text(const UpdateMetadata& metadata);

// {"version", "currentVersion", "date", "body"}; an absent date or body is null.
void to_json(nlohmann::json& out, const UpdateMetadata& metadata);
// The same, keys in this order.
void to_json(nlohmann::ordered_json& out, const UpdateMetadata& metadata);

}  // namespace desktop::records
