// What a plain JSON reader makes of a text, for the targets' checks. JSON numbers have no range
// limit and the program's readers skip one too large for a double where nothing reads it, but
// nlohmann refuses such a number outright; here each one is read as 0.5 instead, a float no
// field of the program takes, so that a body is judged on its syntax alone and a read field
// that held a huge number can be told apart.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "fuzz_check.h"

namespace fuzz {

struct PlainJson {
  std::optional<nlohmann::json> value;  // empty when the text is not JSON
  std::size_t huge_numbers = 0;         // numbers beyond a double's range, read as 0.5
};

namespace detail {

// The first fault nlohmann finds, with where it stopped and the token it stopped in.
class FirstFault final : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    id = ex.id;
    end = position;
    last_token = token;
    return false;
  }

  int id = 0;
  std::size_t end = 0;
  std::string last_token;
};

}  // namespace detail

inline PlainJson plain_json(std::string_view input) {
  constexpr int kNumberOverflow = 406;
  PlainJson out;
  // nlohmann takes a NUL byte for the end of the text and skips a leading byte order mark;
  // JSON allows neither.
  if (input.find('\0') != std::string_view::npos || input.starts_with("\xEF\xBB\xBF")) return out;
  std::string text(input);
  for (;;) {
    detail::FirstFault fault;
    if (nlohmann::json::sax_parse(text, &fault)) break;
    if (fault.id != kNumberOverflow) return out;
    // The overflow is reported just past the number, which is the token it names.
    const std::size_t size = fault.last_token.size();
    FUZZ_CHECK(fault.end >= size && text.compare(fault.end - size, size, fault.last_token) == 0);
    // A number's own characters right after it ("1e400e5") are not JSON; replaced, the rest
    // would glue onto the stand-in and read as one number.
    if (fault.end < text.size() &&
        std::string_view("0123456789+-.eE").find(text[fault.end]) != std::string_view::npos)
      return out;
    text.replace(fault.end - size, size, "0.5");
    ++out.huge_numbers;
  }
  out.value = nlohmann::json::parse(text);
  return out;
}

}  // namespace fuzz
