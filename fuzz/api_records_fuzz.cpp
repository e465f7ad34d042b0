// The readers of the service's answers, each on the same body. A body a reader accepts is JSON,
// and the strict reader accepts it whole unless it holds a number too large for a double, which
// is refused where it is kept and skipped where it is not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "plain_json.h"
#include "runtime/strict_json.h"
#include "services/api_client/records.h"

namespace api = desktop::services::api_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  bool any = false;
  if (auto r = api::read_user_profile(body)) any = true;
  if (auto r = api::read_workflow_attention_response(body)) any = true;
  if (auto r = api::read_feature_flags_response(body)) {
    any = true;
    (void)r->is_on("a");
  }
  if (auto r = api::read_credit_balance_response(body)) any = true;
  if (auto r = api::read_pelda_preferences(body)) any = true;
  if (auto r = api::read_workflow_alert_preferences(body)) {
    any = true;
    (void)r->alerts_allowed();
  }
  if (auto r = api::read_create_meeting_response(body)) any = true;
  if (auto r = api::read_workflow_attention_owner(body)) any = true;
  if (api::read_capture_primary(body)) any = true;
  if (!any) return 0;
  const fuzz::PlainJson plain = fuzz::plain_json(body);
  FUZZ_CHECK(plain.value.has_value());
  auto whole = desktop::runtime::strict_json::parse(body);
  if (plain.huge_numbers == 0)
    FUZZ_CHECK(whole.ok());
  else
    FUZZ_CHECK(!whole.ok() && whole.error().starts_with("number overflow parsing"));
  return 0;
}
