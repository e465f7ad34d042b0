// Date-times against their own fields: the strict form is a subset of the lenient one, the
// instant is the fields' instant (counted here from the civil calendar), the fields written
// back in the strict form read back the same, and the strict JSON reader takes what the strict
// form takes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "runtime/rfc3339.h"
#include "runtime/strict_json.h"

namespace rt = desktop::runtime;
using namespace std::chrono;

namespace {

// Days from 1970-01-01 to the date, from the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void check_form(std::string_view text, rt::Rfc3339Form form) {
  auto fields = rt::parse_rfc3339_fields(text, form);
  auto instant = rt::parse_rfc3339(text, form);
  FUZZ_CHECK(fields.has_value() ==
             (instant.ok() || instant.error() == rt::Rfc3339Error::out_of_range));
  if (!fields) return;
  const auto& f = *fields;
  FUZZ_CHECK(f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31 && f.hour <= 23 &&
             f.minute <= 59 && f.second <= 60 && f.nanosecond < 1'000'000'000u);
  FUZZ_CHECK(f.offset_seconds % 60 == 0 && f.offset_seconds > -86'400 && f.offset_seconds < 86'400);
  std::int64_t secs =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
          86'400 +
      f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
  if (instant) {
    auto ns = duration_cast<nanoseconds>(instant->time_since_epoch()).count();
    FUZZ_CHECK(ns == secs * 1'000'000'000 + f.nanosecond);
    (void)rt::format_local_time(*instant, "%Y-%m-%d %H:%M:%S");
    (void)rt::local_clock_time(*instant);
  }
  char written[64];
  int offset = f.offset_seconds / 60;
  std::snprintf(written, sizeof written, "%04d-%02d-%02dT%02d:%02d:%02d.%09u%c%02d:%02d", f.year,
                f.month, f.day, f.hour, f.minute, f.second, f.nanosecond, offset < 0 ? '-' : '+',
                (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
  auto again = rt::parse_rfc3339_fields(written, rt::Rfc3339Form::strict);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_form(text, rt::Rfc3339Form::strict);
  check_form(text, rt::Rfc3339Form::lenient);
  auto strict = rt::parse_rfc3339_fields(text, rt::Rfc3339Form::strict);
  auto lenient = rt::parse_rfc3339_fields(text, rt::Rfc3339Form::lenient);
  if (strict) FUZZ_CHECK(lenient && *lenient == *strict);
  // The strict reader's date and time is the strict form's instant.
  rt::strict_json::Value as_json;
  as_json.kind = rt::strict_json::Value::Kind::String;
  as_json.text = std::string(text);
  std::chrono::system_clock::time_point read_back;
  auto read = rt::strict_json::read(as_json, read_back);
  auto instant = rt::parse_rfc3339(text, rt::Rfc3339Form::strict);
  FUZZ_CHECK(read.ok() == instant.ok());
  if (instant) FUZZ_CHECK(read_back == *instant);
  return 0;
}
