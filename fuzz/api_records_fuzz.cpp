// The readers of the service's answers, each on the same body. A body a reader accepts is
// JSON the strict reader accepts whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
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
  if (any) FUZZ_CHECK(desktop::runtime::strict_json::parse(body).ok());
  return 0;
}
