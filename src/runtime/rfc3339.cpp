#include "runtime/rfc3339.h"

#include <ctime>
#include <limits>

#include "runtime/ascii.h"

namespace desktop::runtime {

namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at s[pos..pos+n).
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void skip_spaces(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
}

// The offset at s[pos], in minutes east of UTC; moves pos past it.
std::optional<int> read_offset(std::string_view s, std::size_t& pos, Rfc3339Form form) {
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
    return 0;
  }
  if (form == Rfc3339Form::lenient && pos + 3 <= s.size() &&
      ascii_lower(s.substr(pos, 3)) == "utc") {
    pos += 3;
    return 0;
  }
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  int sign = s[pos] == '-' ? -1 : 1;
  int hours = 0, mins = 0;
  if (!digits(s, pos + 1, 2, hours)) return std::nullopt;
  std::size_t at = pos + 3;
  if (at < s.size() && s[at] == ':')
    ++at;
  else if (form == Rfc3339Form::strict)
    return std::nullopt;
  if (!digits(s, at, 2, mins)) return std::nullopt;
  // A day or more is no offset.
  if (hours > 23 || mins > 59) return std::nullopt;
  pos = at + 2;
  return sign * (hours * 60 + mins);
}

}  // namespace

std::optional<Rfc3339Fields> parse_rfc3339_fields(std::string_view s, Rfc3339Form form) {
  const bool lenient = form == Rfc3339Form::lenient;
  Rfc3339Fields t;
  if (!digits(s, 0, 4, t.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, t.month) ||
      s[7] != '-' || !digits(s, 8, 2, t.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, t.hour) || s[13] != ':' || !digits(s, 14, 2, t.minute) || s[16] != ':' ||
      !digits(s, 17, 2, t.second))
    return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      t.nanosecond += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (lenient) skip_spaces(s, pos);
  auto offset = read_offset(s, pos, form);
  if (!offset) return std::nullopt;
  t.offset_seconds = *offset * 60;
  if (lenient) skip_spaces(s, pos);
  if (pos != s.size()) return std::nullopt;
  // Checked field by field: calendar arithmetic would roll February 30th into March.
  year_month_day date{year(t.year), month(static_cast<unsigned>(t.month)),
                      day(static_cast<unsigned>(t.day))};
  if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  return t;
}

Result<system_clock::time_point, Rfc3339Error> parse_rfc3339(std::string_view s, Rfc3339Form form) {
  auto t = parse_rfc3339_fields(s, form);
  if (!t) return Err(Rfc3339Error::invalid);
  year_month_day date{year(t->year), month(static_cast<unsigned>(t->month)),
                      day(static_cast<unsigned>(t->day))};
  // A leap second is taken as the first instant of the next minute. Whole seconds in 64 bits
  // first: the nanosecond clock spans only the years 1677 to 2262, and a date outside it is
  // refused rather than wrapped.
  auto secs = sys_days(date).time_since_epoch().count() * std::int64_t{86'400} + t->hour * 3600 +
              t->minute * 60 + t->second - std::int64_t{t->offset_seconds};
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kLimit || secs > kLimit) return Err(Rfc3339Error::out_of_range);
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(t->nanosecond)));
}

std::optional<std::string> format_local_time(system_clock::time_point instant,
                                             const char* pattern) {
  std::time_t t = system_clock::to_time_t(instant);
  // The zone in force now, also after it changed while the program runs.
  ::tzset();
  std::tm local{};
  if (!::localtime_r(&t, &local)) return std::nullopt;
  char buffer[128];
  auto n = std::strftime(buffer, sizeof buffer, pattern, &local);
  if (n == 0) return std::nullopt;
  return std::string(buffer, n);
}

std::optional<std::string> local_clock_time(system_clock::time_point instant) {
  // %-I and %P are glibc's; another platform's build brings its own formatter.
  return format_local_time(instant, "%-I:%M%P");
}

}  // namespace desktop::runtime
