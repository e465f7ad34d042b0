/*
 * Turns JSON text into typed records. Each record reader passes its body and a lambda to
 * read_body, which creates the record, lets the lambda bind JSON names to its members through
 * sj::read_record, and returns either the filled record or the error. A profile's nested workspace
 * goes through the Workspace overloads of read and record_keep, which share one field list.
 * read_capture_primary stands apart: it inspects the parsed value itself and turns a failure into
 * an empty optional instead of an error text.
 */
#include "services/api_client/records.h"

#include "runtime/strict_json.h"

namespace desktop::services::api_client {

namespace sj = runtime::strict_json;

// The nested workspace of a profile; the field helpers find its reader and what it keeps
// through argument lookup.
template <class Use>
auto with_workspace_fields(Workspace& w, Use use) {
  // Reader and keep rule both draw on this one list, so a field added here reaches both. A braced
  // list gives a generic lambda parameter nothing to deduce, so `use` has to name
  // std::initializer_list<sj::Field> itself. The list's array lives only until this statement
  // ends, so `use` must not hold on to it.
  return use({sj::required("id", w.id), sj::required("name", w.name),
              sj::required("plan_type", w.plan_type), sj::required("role", w.role)});
}
Status read(const sj::Value& v, Workspace& w) {
  return with_workspace_fields(w, [&](std::initializer_list<sj::Field> fields) {
    return sj::read_struct(v, {"struct Workspace", "struct Workspace with 4 elements"}, fields);
  });
}
// The pointer is unnamed and never read: its type alone selects this overload. The local workspace
// exists only to give the field list members to bind to.
sj::Keep record_keep(const Workspace*) {
  Workspace w;
  return with_workspace_fields(
      w, [](std::initializer_list<sj::Field> fields) { return sj::record_keep(fields); });
}

namespace {

// Parses the body and reads one record with `fill`, which calls read_record with the record's
// fields; the first failure ends the read.
template <class Record, class Fill>
Result<Record> read_body(std::string_view body, Fill fill) {
  Record record{};
  // A record that was only partly filled when the read failed is dropped here; the caller gets the
  // error alone.
  if (auto s = fill(body, record); !s) return Err(std::move(s).error());
  return record;
}

}  // namespace

bool FeatureFlagsResponse::is_on(std::string_view name) const {
  // The map has no transparent comparator, so the lookup needs a std::string built from the view.
  // A stored 2 or -1 counts as off, just like a missing name.
  auto it = feature_flags.find(std::string(name));
  return it != feature_flags.end() && it->second == 1;
}

bool WorkflowAlertPreferences::alerts_allowed() const {
  // An absent switch counts as true: both absent gives true, while one absent and the other false
  // gives false.
  return enable_in_app_notifications.value_or(true) && notify_on_task_assignment.value_or(true);
}

Result<UserProfile> read_user_profile(std::string_view body) {
  return read_body<UserProfile>(body, [](std::string_view v, UserProfile& p) {
    // The number in the second text counts the listed fields, optional ones included, so it has to
    // change together with the list.
    return sj::read_record(
        v, {"struct UserProfile", "struct UserProfile with 14 elements"},
        {sj::required("id", p.id), sj::required("ref", p.ref), sj::required("email", p.email),
         sj::defaulted("email_aliases", p.email_aliases), sj::required("name", p.name),
         sj::optional("phone_number", p.phone_number),
         sj::optional("phone_number_verified", p.phone_number_verified),
         sj::optional("sms_opt_in", p.sms_opt_in), sj::optional("badge_status", p.badge_status),
         sj::required("created_at", p.created_at), sj::required("updated_at", p.updated_at),
         sj::required("provider", p.provider),
         sj::optional("profile_image_url", p.profile_image_url),
         sj::required("workspace", p.workspace)});
  });
}

Result<WorkflowAttentionResponse> read_workflow_attention_response(std::string_view body) {
  return read_body<WorkflowAttentionResponse>(body, [](std::string_view v,
                                                       WorkflowAttentionResponse& r) {
    return sj::read_record(
        v, {"struct WorkflowAttentionResponse", "struct WorkflowAttentionResponse with 3 elements"},
        {sj::required("total", r.total), sj::defaulted("agentic_count", r.agentic_count),
         sj::defaulted("handoff_count", r.handoff_count)});
  });
}

Result<FeatureFlagsResponse> read_feature_flags_response(std::string_view body) {
  return read_body<FeatureFlagsResponse>(body, [](std::string_view v, FeatureFlagsResponse& r) {
    return sj::read_record(v, {"struct FeatureFlagsResponse", ""},
                           {sj::defaulted("feature_flags", r.feature_flags)});
  });
}

Result<CreditBalanceResponse> read_credit_balance_response(std::string_view body) {
  return read_body<CreditBalanceResponse>(body, [](std::string_view v, CreditBalanceResponse& r) {
    return sj::read_record(
        v, {"struct CreditBalanceResponse", "struct CreditBalanceResponse with 8 elements"},
        {sj::required("workspace_id", r.workspace_id), sj::required("credit_mode", r.credit_mode),
         sj::required("current_balance", r.current_balance),
         sj::required("total_allocated", r.total_allocated),
         sj::required("total_consumed", r.total_consumed),
         sj::optional("renewal_date", r.renewal_date), sj::required("plan_type", r.plan_type),
         sj::required("user_count", r.user_count)});
  });
}

Result<PeldaPreferences> read_pelda_preferences(std::string_view body) {
  return read_body<PeldaPreferences>(body, [](std::string_view v, PeldaPreferences& r) {
    // The error texts name the type "struct Preferences", as those of
    // read_workflow_alert_preferences do, so the type name alone does not tell which of the two
    // reads failed.
    return sj::read_record(v, {"struct Preferences", "struct Preferences with 1 element"},
                           {sj::optional("pelda_enabled", r.pelda_enabled)});
  });
}

Result<WorkflowAlertPreferences> read_workflow_alert_preferences(std::string_view body) {
  return read_body<WorkflowAlertPreferences>(
      body, [](std::string_view v, WorkflowAlertPreferences& r) {
        return sj::read_record(
            v, {"struct Preferences", "struct Preferences with 2 elements"},
            {sj::optional("enable_in_app_notifications", r.enable_in_app_notifications),
             sj::optional("notify_on_task_assignment", r.notify_on_task_assignment)});
      });
}

Result<CreateMeetingResponse> read_create_meeting_response(std::string_view body) {
  return read_body<CreateMeetingResponse>(body, [](std::string_view v, CreateMeetingResponse& r) {
    return sj::read_record(
        v, {"struct CreateMeetingResponse", "struct CreateMeetingResponse with 1 element"},
        {sj::required("id", r.id)});
  });
}

// Expects the payload as JSON text; no token is split or decoded here. Only `sub` and `ws` must be
// present.
Result<WorkflowAttentionOwner> read_workflow_attention_owner(std::string_view payload) {
  return read_body<WorkflowAttentionOwner>(
      payload, [](std::string_view v, WorkflowAttentionOwner& r) {
        return sj::read_record(
            v, {"struct WorkflowAttentionOwner", "struct WorkflowAttentionOwner with 6 elements"},
            {sj::required("sub", r.sub), sj::required("ws", r.ws), sj::optional("iss", r.iss),
             sj::optional("dto", r.dto), sj::optional("imp", r.imp),
             sj::optional("impersonated_by", r.impersonated_by)});
      });
}

std::optional<bool> read_capture_primary(std::string_view body) {
  auto parsed = sj::parse(body, sj::only_member("capture_primary"));
  if (!parsed || parsed->kind != sj::Value::Kind::Object) return std::nullopt;
  // The last of several members with this name decides. The pointer leads into `parsed`, which
  // must therefore outlive its use. A number or string, such as 1 or "true", is not converted and
  // gives no verdict.
  const sj::Value* member = parsed->find_last("capture_primary");
  if (!member || member->kind != sj::Value::Kind::Boolean) return std::nullopt;
  return member->boolean;
}

}  // namespace desktop::services::api_client
