// The owner claims of a bearer value, as the attention tracker reads the page's session token.
// Owners compare the same both ways, and every token is its own owner. Two tokens in one input
// are split at the first line feed.
#include "services/workflow_attention/tracker.cpp"  // instrumented here, with its helpers

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wa = desktop::services::workflow_attention;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto owner = wa::decode_token_owner(input);
  if (owner) FUZZ_CHECK(!owner->sub.empty() && !owner->ws.empty());
  auto split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  auto a = input.substr(0, split), b = input.substr(split + 1);
  FUZZ_CHECK(wa::same_token_owner(a, b) == wa::same_token_owner(b, a));
  FUZZ_CHECK(wa::same_token_owner(a, a));
  return 0;
}
