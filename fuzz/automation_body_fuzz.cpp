// The automation server's execute and navigate bodies with their Content-Type, read as the
// server reads them. The first byte picks the route and whether a Content-Type is sent; the
// Content-Type runs to the first line feed, the body is the rest. An accepted body holds what
// a plain JSON reader finds in it; a refusal has one of the server's statuses and texts, and a
// syntax refusal is for text that is not JSON, a number too large where it is read, or nesting
// too deep.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "plain_json.h"
#include "plugins/webdriver/request_reader.h"

namespace wd = desktop::plugins::webdriver;
using nlohmann::json;

namespace {

constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kUnfit = "Failed to deserialize the JSON body into the target type: ";

bool says(const wd::Refusal& refusal, std::string_view what) {
  return refusal.text.find(what) != std::string::npos;
}

void check_refusal(const wd::Refusal& refusal, std::optional<std::string_view> content_type,
                   const fuzz::PlainJson& plain) {
  bool type_refused = wd::check_json_content_type(content_type).has_value();
  FUZZ_CHECK((refusal.status == 415) == type_refused);
  if (refusal.status == 400) {
    FUZZ_CHECK(refusal.text.starts_with(kSyntax));
    FUZZ_CHECK(!plain.value || (plain.huge_numbers > 0 && says(refusal, "number overflow")) ||
               says(refusal, "recursion limit exceeded"));
  }
  if (refusal.status == 422) {
    FUZZ_CHECK(refusal.text.starts_with(kUnfit));
    FUZZ_CHECK(says(refusal, " at line "));
    FUZZ_CHECK(plain.value.has_value());
  }
  FUZZ_CHECK(refusal.status == 400 || refusal.status == 413 || refusal.status == 415 ||
             refusal.status == 422);
}

// The field of an object body (its last copy, as the reader refuses a repeated one) or the
// item of an array body.
const json* field(const json& root, const char* key, std::size_t index) {
  if (root.is_object()) {
    auto it = root.find(key);
    return it == root.end() ? nullptr : &*it;
  }
  return index < root.size() ? &root[index] : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool execute = (data[0] & 1) != 0, typed = (data[0] & 2) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string_view> content_type;
  if (typed) {
    auto line = rest.find('\n');
    content_type = rest.substr(0, line);
    rest.remove_prefix(line == std::string_view::npos ? rest.size() : line + 1);
  }
  const std::string_view body = rest;
  const fuzz::PlainJson plain = fuzz::plain_json(body);

  if (execute) {
    auto got = wd::read_execute_request(content_type, body);
    if (!got) {
      check_refusal(got.error(), content_type, plain);
      return 0;
    }
    FUZZ_CHECK(plain.value.has_value());
    const json& root = *plain.value;
    const json* script = field(root, "script", 0);
    FUZZ_CHECK(script && script->is_string() && script->get<std::string>() == got->script);
    const json* timeout = field(root, "timeout_ms", 1);
    if (!timeout || timeout->is_null())
      FUZZ_CHECK(!got->timeout_ms);
    else  // "-0" is the integer 0
      FUZZ_CHECK(timeout->is_number_integer() &&
                 (timeout->is_number_unsigned() || timeout->get<std::int64_t>() == 0) &&
                 got->timeout_ms == timeout->get<std::uint64_t>());
  } else {
    auto got = wd::read_navigate_request(content_type, body);
    if (!got) {
      check_refusal(got.error(), content_type, plain);
      return 0;
    }
    FUZZ_CHECK(plain.value.has_value());
    const json& root = *plain.value;
    const json* url = field(root, "url", 0);
    FUZZ_CHECK(url && url->is_string() && url->get<std::string>() == got->url);
  }
  return 0;
}
