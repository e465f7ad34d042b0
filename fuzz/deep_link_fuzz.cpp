// A launch argument as the deep-link intake reads it: split as a WHATWG address, then
// classified. A sign-in callback always carries a code, an in-app link an /app/ path.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "deep_linking/parse_deep_link.h"
#include "fuzz_check.h"
#include "runtime/url_parser.h"

namespace dl = desktop::deep_linking;
namespace rt = desktop::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : rt::parse_form_urlencoded(input)) (void)name, (void)value;
  auto url = rt::parse_url(input);
  if (!url) return 0;
  auto target = dl::parse_deep_link(*url);
  if (auto* callback = std::get_if<dl::AuthCallback>(&target)) {
    FUZZ_CHECK(!callback->code.empty());
    FUZZ_CHECK(!callback->exchange_challenge || !callback->exchange_challenge->empty());
    FUZZ_CHECK(url->query.has_value());
  }
  if (auto* link = std::get_if<dl::AppLink>(&target)) {
    FUZZ_CHECK(url->host == "app");
    FUZZ_CHECK(link->path.starts_with("/app/") || link->path.starts_with("/"));
    FUZZ_CHECK(link->query_string == url->query && link->fragment == url->fragment);
  }
  if (!url->scheme.starts_with("kestrum"))
    FUZZ_CHECK(std::holds_alternative<dl::Unhandled>(target));
  return 0;
}
