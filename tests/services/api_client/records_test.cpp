/*
 * Feeds JSON text to the record readers and checks either the fields they return or the exact
 * error message. Profile cases start from one complete body that small helpers alter in a copy, so
 * a refusal can be traced to the member that was changed. Bodies with a repeated member are built
 * as text, because a parsed JSON object keeps one value per key. An error message is read only
 * after the result is known to have failed.
 */
#include "services/api_client/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace desktop::services::api_client {
namespace {

using nlohmann::json;

// Valid as it stands, yet it would trip a reader that is too strict: a repeated alias, an extra
// workspace member, an unknown nested array, and two timestamps that name one instant with
// different offsets.
json full_profile() {
  return json::parse(R"({
    "id":"u1","ref":"r1","email":"a@b.c","email_aliases":["x@b.c","x@b.c"],"name":"A",
    "phone_number":"+1","phone_number_verified":true,"sms_opt_in":false,"badge_status":"gold",
    "created_at":"2026-05-01T12:00:00+02:00","updated_at":"2026-05-01T10:00:00Z",
    "provider":"google","profile_image_url":null,
    "workspace":{"id":"w1","name":"W","plan_type":"team","role":"admin","extra":1},
    "feature_flags":{"a":1},"unknown":[{"deep":null}]})");
}

// The body is taken by value, so the caller's object stays as it was. Passing nullptr stores a
// JSON null and leaves the member present; without() is the way to make it absent.
std::string with(json body, const std::string& key, json value) {
  body[key] = std::move(value);
  return body.dump();
}
std::string without(json body, const std::string& key) {
  body.erase(key);
  return body.dump();
}

TEST(UserProfileReader, ReadsAFullBodyAndSkipsUnknownMembers) {
  auto p = read_user_profile(full_profile().dump());
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->id, "u1");
  // Repeated aliases are kept, in their order; the reader does not reduce the list to unique
  // values.
  EXPECT_EQ(p->email_aliases, (std::vector<std::string>{"x@b.c", "x@b.c"}));
  EXPECT_EQ(p->phone_number_verified, true);
  EXPECT_EQ(p->sms_opt_in, false);
  EXPECT_FALSE(p->profile_image_url);
  EXPECT_EQ(p->workspace.role, "admin");
  // 12:00 at +02:00 is held as 10:00 UTC.
  EXPECT_EQ(p->created_at, p->updated_at);
}

// An absent alias list reads as an empty one, although a null list is refused in the next test.
// The members in the loop accept both forms.
TEST(UserProfileReader, AbsentAndNullMembers) {
  auto no_aliases = read_user_profile(without(full_profile(), "email_aliases"));
  ASSERT_TRUE(no_aliases.ok()) << no_aliases.error();
  EXPECT_TRUE(no_aliases->email_aliases.empty());
  for (const char* key :
       {"phone_number", "badge_status", "profile_image_url", "phone_number_verified"}) {
    auto absent = read_user_profile(without(full_profile(), key));
    EXPECT_TRUE(absent.ok()) << key;
    auto null = read_user_profile(with(full_profile(), key, nullptr));
    EXPECT_TRUE(null.ok()) << key;
  }
}

TEST(UserProfileReader, RefusesWrongMembers) {
  json dup_email = full_profile();
  std::string dup = dup_email.dump();
  // Position 1 is just behind the opening brace, so the text now holds email twice. The two values
  // are equal, and the body is refused all the same.
  dup.insert(1, R"("email":"a@b.c",)");
  std::string dup_null = full_profile().dump();
  // The null comes first and the real number later, which shows that a null also counts as the
  // member having been seen.
  dup_null.insert(1, R"("phone_number":null,)");
  json capital = full_profile();
  // Names match by exact case: Email is skipped as an unknown member, and email is then reported
  // missing.
  capital["Email"] = capital["email"];
  capital.erase("email");
  json no_role = full_profile();
  no_role["workspace"].erase("role");
  json null_plan = full_profile();
  null_plan["workspace"]["plan_type"] = nullptr;

  struct Case {
    std::string body;
    std::string error;  // empty: any failure
  };
  // The array case reads a record by position: its 13 elements end just before the workspace, one
  // short of 14. A timestamp must carry an offset, so the one that ends after its seconds fails.
  const Case cases[] = {
      {dup, "duplicate field `email`"},
      {dup_null, "duplicate field `phone_number`"},
      {capital.dump(), "missing field `email`"},
      {with(full_profile(), "email_aliases", nullptr), "invalid type: null, expected a sequence"},
      {with(full_profile(), "email_aliases", json::array({1})), ""},
      {with(full_profile(), "phone_number", 5), ""},
      {with(full_profile(), "badge_status", 5), ""},
      {with(full_profile(), "phone_number_verified", "true"), ""},
      {with(full_profile(), "created_at", "2026-05-01T12:00:00"), ""},
      {with(full_profile(), "created_at", 1714557600),
       "invalid type: integer `1714557600`, expected an RFC 3339 formatted date and time string"},
      {no_role.dump(), "missing field `role`"},
      {null_plan.dump(), "invalid type: null, expected a string"},
      {with(full_profile(), "workspace", nullptr), "invalid type: null, expected struct Workspace"},
      {json::array({"u1", "r1", "a@b.c", json::array(), "A", nullptr, nullptr, nullptr, nullptr,
                    "2026-05-01T10:00:00Z", "2026-05-01T10:00:00Z", "google", nullptr})
           .dump(),
       "invalid length 13, expected struct UserProfile with 14 elements"},
  };
  for (const auto& c : cases) {
    auto p = read_user_profile(c.body);
    ASSERT_FALSE(p.ok()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(p.error(), c.error) << c.body;
    }
  }
}

TEST(WorkflowAttentionReader, DefaultsUnknownMembersAndLimits) {
  auto only_total = read_workflow_attention_response(R"({"total":3,"x":{"y":[1,2]}})");
  ASSERT_TRUE(only_total.ok());
  EXPECT_EQ(only_total->total, 3u);
  EXPECT_EQ(only_total->agentic_count, 0u);
  // In the array form the elements that have defaults may be left off the end, so a single one
  // fills total. An empty array fails below because total has no default.
  auto array = read_workflow_attention_response("[7]");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->total, 7u);

  // A null error pointer accepts whatever message comes. 3.0 fails although its value is whole,
  // and 4294967296 is 2^32, one more than an unsigned 32-bit count can hold. The last body fails
  // on the second value after the first; a trailing newline alone is fine.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"agentic_count":1})", "missing field `total`"},
      {R"({"total":3.0})", nullptr},
      {R"({"total":-1})", nullptr},
      {R"({"total":4294967296})", nullptr},
      {R"({"total":1,"total":1})", "duplicate field `total`"},
      {"[]", "invalid length 0, expected struct WorkflowAttentionResponse with 3 elements"},
      {"{\"total\":1}\n{}", nullptr},
  };
  for (const auto& [body, error] : failures) {
    auto r = read_workflow_attention_response(body);
    ASSERT_FALSE(r.ok()) << body;
    if (error) {
      EXPECT_EQ(r.error(), error);
    }
  }
  EXPECT_TRUE(read_workflow_attention_response("{\"total\":1}\n").ok());
}

TEST(FeatureFlagsReader, MapRules) {
  auto none = read_feature_flags_response(full_profile().dump());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(read_feature_flags_response(R"({"id":"x"})")->feature_flags.empty());
  auto two = read_feature_flags_response(R"({"feature_flags":{"pelda_notifications_enabled":2}})");
  ASSERT_TRUE(two.ok());
  // A value of 2 is read without error but does not switch the flag on, so is_on() is not a test
  // for non-zero.
  EXPECT_FALSE(two->is_on("pelda_notifications_enabled"));
  // Inside the map a repeated key is allowed and the later value wins: 0 then 1 leaves the flag
  // on. Repeated record fields, by contrast, are refused.
  auto later = read_feature_flags_response(R"({"feature_flags":{"a":0,"a":1}})");
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->is_on("a"));
  EXPECT_FALSE(read_feature_flags_response(R"({"feature_flags":null})").ok());
  auto boolean =
      read_feature_flags_response(R"({"feature_flags":{"app_trace_log_upload_enabled":true}})");
  ASSERT_FALSE(boolean.ok());
  EXPECT_EQ(boolean.error(), "invalid type: boolean `true`, expected i32");
}

TEST(CreditBalanceReader, OptionalDateRequiredPlanNegativeBalance) {
  // Left without braces so that each case can append its own members before closing the object.
  const std::string base =
      R"("workspace_id":"w","credit_mode":"pooled","current_balance":-5,"total_allocated":10,)"
      R"("total_consumed":15,"user_count":3)";
  auto r = read_credit_balance_response("{" + base + R"(,"plan_type":"team"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->current_balance, -5);
  EXPECT_FALSE(r->renewal_date);
  EXPECT_TRUE(
      read_credit_balance_response("{" + base + R"(,"plan_type":"t","renewal_date":null})").ok());
  auto no_plan = read_credit_balance_response("{" + base + "}");
  ASSERT_FALSE(no_plan.ok());
  EXPECT_EQ(no_plan.error(), "missing field `plan_type`");
}

TEST(PreferenceReaders, SwitchesAndTypes) {
  // With nothing given, the two readers default in opposite directions: this switch is off, while
  // alerts are allowed.
  EXPECT_FALSE(read_pelda_preferences("{}")->pelda_enabled);
  EXPECT_FALSE(read_pelda_preferences(R"({"pelda_enabled":"false"})").ok());
  EXPECT_TRUE(read_workflow_alert_preferences("{}")->alerts_allowed());
  EXPECT_FALSE(read_workflow_alert_preferences(
                   R"({"enable_in_app_notifications":true,"notify_on_task_assignment":false})")
                   ->alerts_allowed());
  // Unlike the attention response, this record does not let its array form stop early, even though
  // both members have defaults in the object form.
  auto short_array = read_workflow_alert_preferences("[true]");
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error(), "invalid length 1, expected struct Preferences with 2 elements");
}

TEST(CreateMeetingReader, IdMustBeText) {
  EXPECT_FALSE(read_create_meeting_response(R"({"id":42})").ok());
  // The reader checks the type and not the content, so an empty id passes while the number 42 is
  // not converted to text.
  auto empty = read_create_meeting_response(R"({"id":""})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->id, "");
}

TEST(WorkflowAttentionOwnerReader, ClaimsAndEquality) {
  EXPECT_FALSE(read_workflow_attention_owner(R"({"sub":"s"})").ok());
  EXPECT_FALSE(read_workflow_attention_owner(R"({"sub":"s","ws":"w","imp":true})").ok());
  EXPECT_FALSE(read_workflow_attention_owner(R"({"sub":"s","ws":"w","ws":"w"})").ok());
  // The two owners differ in member order, in exp and in a null imp, and still compare equal. The
  // issuer does count: leaving out iss makes the third one different.
  auto a = read_workflow_attention_owner(R"({"sub":"","ws":"w","iss":"i","exp":5})");
  ASSERT_TRUE(a.ok());
  auto b = read_workflow_attention_owner(R"({"ws":"w","sub":"","iss":"i","imp":null})");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  auto c = read_workflow_attention_owner(R"({"sub":"","ws":"w"})");
  EXPECT_NE(*a, *c);
}

TEST(CapturePrimary, OnlyABooleanMemberOfAnObjectCounts) {
  // The result has three states, and an empty optional never equals false. A body that cannot be
  // read must therefore not look like an explicit false.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {R"({"capture_primary":false})", false},
      {R"({"capture_primary":true,"x":1})", true},
      {R"({"capture_primary":"false"})", std::nullopt},
      {R"({"capture_primary":null})", std::nullopt},
      {R"({"capture_primary":0})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([false])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, verdict] : cases) EXPECT_EQ(read_capture_primary(body), verdict) << body;
}

}  // namespace
}  // namespace desktop::services::api_client
