// The payload of the page's overlay command, parsed as the page bridge parses arguments. A
// payload that reads encodes for every state into one line of JSON that reads back the same.
#include "services/pelda_ipc/commands.cpp"  // instrumented here, with its nested readers

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "fuzz_check.h"
#include "services/pelda_ipc/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pi = desktop::services::pelda_ipc;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace sj = desktop::runtime::strict_json;
  auto value = sj::parse(input, pi::state_payload_keep());
  if (!value) return 0;
  auto payload = pi::read_state_payload(std::optional<sj::Value>(std::move(*value)));
  if (!payload) return 0;
  for (int i = 0; i < 12; ++i) {
    auto state = static_cast<pi::PeldaState>(i);
    FUZZ_CHECK(pi::parse_pelda_state(pi::wire_name(state)).ok());
    auto line = pi::encode_state_update(state, *payload);
    if (!line) continue;
    FUZZ_CHECK(!line->empty() && line->find('\n') == line->size() - 1);
    auto back = nlohmann::json::parse(*line, nullptr, false);
    FUZZ_CHECK(!back.is_discarded() && back.value("state", "") == pi::wire_name(state));
    auto read_back = sj::parse(*line, pi::state_payload_keep());
    FUZZ_CHECK(read_back.ok());
    auto again = pi::read_state_payload(std::optional<sj::Value>(std::move(*read_back)));
    FUZZ_CHECK(again.ok() && *again == *payload);
  }
  return 0;
}
