// RFC 3339 date-times: reading them into an instant, and showing an instant in the computer's
// local time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace desktop::runtime {

enum class Rfc3339Form {
  // "T", "t" or a space between date and time, an optional fraction, "Z", "z" or ±hh:mm.
  strict,
  // Also white space before the offset and at the end, "UTC" in any case, and ±hhmm.
  lenient,
};

enum class Rfc3339Error {
  invalid,       // not a date-time of the form, or an impossible date, time or offset
  out_of_range,  // a real date-time, but outside what the system clock can hold
};

// A date-time as written: its fields, the fraction and the offset, unconverted. Second 60 (a
// leap second) is kept.
struct Rfc3339Fields {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC

  bool operator==(const Rfc3339Fields&) const = default;
};

// The fields of a possible date-time of the form; none otherwise.
std::optional<Rfc3339Fields> parse_rfc3339_fields(std::string_view text,
                                                  Rfc3339Form form = Rfc3339Form::strict);

// The instant written. An impossible date or time (February 30th, month 13, hour 24, minute 60)
// or an offset of a day or more is invalid, never rolled into another moment.
Result<std::chrono::system_clock::time_point, Rfc3339Error> parse_rfc3339(
    std::string_view text, Rfc3339Form form = Rfc3339Form::strict);

// The instant in the local zone in force at that instant, written with strftime's `pattern`;
// none when the instant cannot be shown.
std::optional<std::string> format_local_time(std::chrono::system_clock::time_point instant,
                                             const char* pattern);

// "9:05am", "12:30pm": the hour without a leading zero, then am or pm.
std::optional<std::string> local_clock_time(std::chrono::system_clock::time_point instant);

}  // namespace desktop::runtime
