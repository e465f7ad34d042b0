// The records read from the service's answers (and from the session token's payload), each with
// its strict reader. The readers keep no state and never log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace desktop::services::api_client {

struct Workspace {
  std::string id;
  std::string name;
  std::string plan_type;
  std::string role;
};

struct UserProfile {
  std::string id;
  std::string ref;
  std::string email;
  std::vector<std::string> email_aliases;
  std::string name;
  std::optional<std::string> phone_number;
  std::optional<bool> phone_number_verified;
  std::optional<bool> sms_opt_in;
  std::optional<std::string> badge_status;
  std::chrono::system_clock::time_point created_at;  // UTC
  std::chrono::system_clock::time_point updated_at;  // UTC
  std::string provider;
  std::optional<std::string> profile_image_url;
  Workspace workspace;
};

struct WorkflowAttentionResponse {
  std::uint32_t total = 0;
  std::uint32_t agentic_count = 0;
  std::uint32_t handoff_count = 0;
};

struct FeatureFlagsResponse {
  std::map<std::string, std::int32_t> feature_flags;

  // A flag is on only when it is present with the value 1.
  bool is_on(std::string_view name) const;
};

struct CreditBalanceResponse {
  std::string workspace_id;
  std::string credit_mode;
  std::int32_t current_balance = 0;
  std::int32_t total_allocated = 0;
  std::int32_t total_consumed = 0;
  std::optional<std::string> renewal_date;
  std::string plan_type;
  std::int32_t user_count = 0;

  bool operator==(const CreditBalanceResponse&) const = default;
};

struct PeldaPreferences {
  std::optional<bool> pelda_enabled;
};

struct WorkflowAlertPreferences {
  std::optional<bool> enable_in_app_notifications;
  std::optional<bool> notify_on_task_assignment;

  // Allowed unless one of the switches is explicitly false.
  bool alerts_allowed() const;
};

struct CreateMeetingResponse {
  std::string id;
};

struct WorkflowAttentionOwner {
  std::string sub;
  std::string ws;
  std::optional<std::string> iss;
  std::optional<std::string> dto;
  std::optional<std::string> imp;
  std::optional<std::string> impersonated_by;

  bool operator==(const WorkflowAttentionOwner&) const = default;
};

Result<UserProfile> read_user_profile(std::string_view body);
Result<WorkflowAttentionResponse> read_workflow_attention_response(std::string_view body);
Result<FeatureFlagsResponse> read_feature_flags_response(std::string_view body);
Result<CreditBalanceResponse> read_credit_balance_response(std::string_view body);
Result<PeldaPreferences> read_pelda_preferences(std::string_view body);
Result<WorkflowAlertPreferences> read_workflow_alert_preferences(std::string_view body);
Result<CreateMeetingResponse> read_create_meeting_response(std::string_view body);
Result<WorkflowAttentionOwner> read_workflow_attention_owner(std::string_view payload);

// The capture-primary verdict of a transcript save's answer: the boolean member
// `capture_primary` of a JSON object, or none for anything else.
std::optional<bool> read_capture_primary(std::string_view body);

}  // namespace desktop::services::api_client
