// Addresses for logs. The redacted form holds no query, fragment or user information, reads
// back as itself, and url_for_log agrees with it. With FUZZ_URL_TABLE set to a file, each
// input that is UTF-8 is appended to it as [input, redacted], for fuzz/whatwg_check.mjs to
// compare with Node's WHATWG parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "runtime/redact_url.h"
#include "runtime/url_parser.h"
#include "runtime/utf8.h"

namespace rt = desktop::runtime;

namespace {

void record(std::string_view input, const std::string& redacted) {
  static const char* path = std::getenv("FUZZ_URL_TABLE");
  if (!path) return;
  auto row = nlohmann::json::array({std::string(input), redacted});
  std::string line = row.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  std::ofstream(path, std::ios::app) << line << '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string redacted = rt::redact_url(input);
  auto parsed = rt::parse_url(input);
  std::string for_log = rt::url_for_log(input);
  if (input.starts_with("data:")) {
    FUZZ_CHECK(redacted == "data:");
    return 0;
  }
  FUZZ_CHECK(parsed.has_value() == (redacted != "(unparseable)"));
  if (rt::utf8::valid(input) == input) record(input, redacted);
  if (!parsed) {
    FUZZ_CHECK(for_log.starts_with("(unparseable"));
    return 0;
  }
  FUZZ_CHECK(for_log == redacted);
  FUZZ_CHECK(redacted.find_first_of("?#") == std::string::npos);
  FUZZ_CHECK(redacted.starts_with(parsed->scheme + ":"));
  if (parsed->host) FUZZ_CHECK(redacted.starts_with(parsed->scheme + "://" + *parsed->host));
  // The data rule looks at the text as given; a data address the parser finds behind ignored
  // leading characters, or with an upper-case scheme, is redacted like any other.
  if (parsed->scheme == "data") return 0;
  auto again = rt::parse_url(redacted);
  FUZZ_CHECK(again.has_value());
  // Reading the form back strips trailing blanks, which an opaque path may end in.
  std::string path = parsed->path;
  if (!parsed->host)
    while (path.ends_with(' ')) path.pop_back();
  FUZZ_CHECK(again->scheme == parsed->scheme && again->host == parsed->host &&
             again->port == parsed->port && again->path == path);
  if (path == parsed->path) FUZZ_CHECK(rt::redact_url(redacted) == redacted);
  FUZZ_CHECK(rt::has_scheme(input));
  return 0;
}
