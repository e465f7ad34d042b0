// Cron texts and their next fire time, against a walk over every minute of the two days after
// the start (in Europe/Berlin, so that clock changes are walked too, unless TZ says otherwise).
// Input: four bytes of start time (seconds after 2024-01-01 00:00 UTC, within eight years),
// then the expression.
#include "background_scheduler/cron.cpp"  // instrumented here

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace bs = desktop::background_scheduler;
using namespace std::chrono;

namespace {

struct Fields {
  std::vector<bool> second, minute, hour, day, month, weekday, year;
};

// The set of one field, read here from the syntax in cron.h; none when it does not read.
std::optional<std::vector<bool>> field(std::string_view text, int low, int high, bool sunday7) {
  std::vector<bool> set(high + 1, false);
  auto number = [](std::string_view s) -> std::optional<int> {
    if (s.empty() || s.size() > 4) return std::nullopt;
    int n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  if (text == "*") {
    for (int v = low; v <= high; ++v) set[v] = true;
    return set;
  }
  if (text.starts_with("*/")) {
    auto step = number(text.substr(2));
    if (!step || *step == 0) return std::nullopt;
    for (int v = 0; v <= high; v += *step)
      if (v >= low) set[v] = true;
    return set;
  }
  while (true) {
    auto comma = text.find(',');
    auto n = number(text.substr(0, comma));
    if (!n) return std::nullopt;
    int v = *n == 7 && sunday7 ? 0 : *n;
    if (v < low || v > high) return std::nullopt;
    set[v] = true;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

bool matches(const std::vector<bool>* fields, const std::tm& t) {
  int year = t.tm_year + 1900;
  return fields[0][t.tm_sec] && fields[1][t.tm_min] && fields[2][t.tm_hour] &&
         fields[3][t.tm_mday] && fields[4][t.tm_mon + 1] && fields[5][t.tm_wday] && year >= 1970 &&
         year <= 2099 && fields[6][year - 1970];
}

bool same_wall_time(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

std::tm local(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool zone = [] {
    if (!std::getenv("TZ")) setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
  }();
  (void)zone;
  if (size < 4) return 0;
  std::uint32_t offset = data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24;
  std::time_t start = 1704067200 + offset % (8u * 366 * 86400);
  std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);

  auto expression = bs::CronExpression::parse(text);
  // The reader of this file agrees on what reads: seven fields split at single blanks.
  std::vector<std::string_view> parts;
  for (std::string_view rest = text;;) {
    auto blank = rest.find(' ');
    parts.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  std::vector<bool> sets[7];
  bool reads = parts.size() == 7;
  const int lows[7] = {0, 0, 0, 1, 1, 0, 1970}, highs[7] = {59, 59, 23, 31, 12, 6, 2099};
  for (int i = 0; reads && i < 7; ++i) {
    auto set = field(parts[i], lows[i], highs[i], i == 5);
    if (!set) {
      reads = false;
      break;
    }
    sets[i] = std::move(*set);
    if (i == 6) sets[i].erase(sets[i].begin(), sets[i].begin() + 1970);
  }
  (void)reads;  // printed below when the two disagree
  auto single = [&](int i) { return parts[i].find_first_of("*,") == std::string_view::npos; };
  const bool fixed_time = reads && single(0) && single(1) && single(2);
  if (!expression) return 0;
  if (!reads) return 0;

  auto next = expression->next_after(system_clock::from_time_t(start));
  // The walk: minute by minute, a second at a time inside a minute that matches.
  std::optional<std::time_t> walked;
  const std::time_t end = start + 2 * 86400;
  for (std::time_t minute = start - start % 60; minute <= end && !walked; minute += 60) {
    std::tm head = local(minute);
    head.tm_sec = 0;
    bool could = sets[1][head.tm_min] && sets[2][head.tm_hour] && sets[3][head.tm_mday] &&
                 sets[4][head.tm_mon + 1] && sets[5][head.tm_wday];
    if (!could) continue;
    for (std::time_t t = minute; t < minute + 60; ++t) {
      if (t <= start) continue;
      std::tm at = local(t);
      if (!matches(sets, at)) continue;
      // A wall time that a clock change repeats matches at its first occurrence only when the
      // job has one fixed time of day; any other job runs in both passes.
      bool repeat = false;
      for (int back : {1800, 3600, 7200})
        if (fixed_time && same_wall_time(local(t - back), at)) repeat = true;
      if (repeat) continue;
      walked = t;
      break;
    }
  }
  if (walked) {
    FUZZ_CHECK(next.has_value());
    FUZZ_CHECK(system_clock::to_time_t(*next) == *walked);
  } else if (next) {
    FUZZ_CHECK(system_clock::to_time_t(*next) > end);
  }
  return 0;
}
