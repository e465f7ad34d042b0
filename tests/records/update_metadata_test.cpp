/*
 * Pins the update record's two outputs, which name one field differently: currentVersion in JSON,
 * current_version in the debug text.
 */
#include "records/update_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace desktop::records {
namespace {

TEST(UpdateMetadata, JsonWritesAbsentFieldsAsNull) {
  nlohmann::json full = UpdateMetadata{"1.2.0", "1.1.0", "2026-12-01T00:00:00Z", "Fixes"};
  EXPECT_EQ(full, nlohmann::json::parse(R"({"version":"1.2.0","currentVersion":"1.1.0",)"
                                        R"("date":"2026-12-01T00:00:00Z","body":"Fixes"})"));
  // Absent date and body keep their keys with null, unlike a transcript segment's optionals, so a
  // reader finds all four keys.
  nlohmann::json bare = UpdateMetadata{"1.2.0", "1.1.0", std::nullopt, std::nullopt};
  EXPECT_EQ(bare, nlohmann::json::parse(
                      R"({"version":"1.2.0","currentVersion":"1.1.0","date":null,"body":null})"));
}

TEST(UpdateMetadata, DebugTextListsTheFourFieldsInOrder) {
  EXPECT_EQ(debug_text(UpdateMetadata{"1.2.0", "1.1.0", std::nullopt, "line\nnext"}),
            R"(UpdateMetadata { version: "1.2.0", current_version: "1.1.0", date: None, )"
            R"(body: Some("line\nnext") })");
}

}  // namespace
}  // namespace desktop::records
