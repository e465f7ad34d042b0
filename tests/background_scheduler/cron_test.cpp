// Cron expressions against local time in fixed zones: parsing, next due times, a half-hour
// offset and a daylight-saving change; the scheduler in virtual time.
#include "background_scheduler/cron.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "fakes/time_zone.h"

namespace desktop::background_scheduler {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-03-29 01:59:59" read as UTC, for instants written plainly.
SystemTime utc(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string utc_text(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct Case {
  const char* zone;
  std::string expression;
  std::string after;  // UTC
  std::string next;   // UTC; empty: never
};

TEST(CronExpression, NextDueTimesInLocalTime) {
  const std::vector<Case> cases = {
      // Every tenth second, the second list, steps of minutes.
      {"UTC", "*/10 * * * * * *", "2026-01-01 10:00:00", "2026-01-01 10:00:10"},
      {"UTC", "*/10 * * * * * *", "2026-01-01 10:00:09", "2026-01-01 10:00:10"},
      {"UTC", "*/30 * * * * * *", "2026-01-01 10:00:45", "2026-01-01 10:01:00"},
      {"UTC", "5,15,59 * * * * * *", "2026-01-01 10:00:15", "2026-01-01 10:00:59"},
      {"UTC", "0 9,24,39,54 * * * * *", "2026-01-01 14:07:31", "2026-01-01 14:09:00"},
      {"UTC", "0 7 * * * * *", "2026-01-01 14:07:31", "2026-01-01 15:07:00"},
      {"UTC", "0 */15 * * * * *", "2026-01-01 23:59:00", "2026-01-02 00:00:00"},
      // Day, month, weekday and year: 2028-02-29 is a Tuesday.
      {"UTC", "0 0 12 29 2 * *", "2026-03-01 00:00:00", "2028-02-29 12:00:00"},
      {"UTC", "0 0 0 * * 0 *", "2026-01-01 00:00:00", "2026-01-04 00:00:00"},
      {"UTC", "0 0 0 * * 7 *", "2026-01-01 00:00:00", "2026-01-04 00:00:00"},
      {"UTC", "0 0 0 1 1 * 2030", "2026-06-01 00:00:00", "2030-01-01 00:00:00"},
      {"UTC", "0 0 0 1 1 * 2025", "2026-06-01 00:00:00", ""},
      {"UTC", "0 0 0 31 2 * *", "2026-01-01 00:00:00", ""},
      // Half an hour ahead of UTC: 14:07 local is 08:37 UTC.
      {"Asia/Kolkata", "0 7 * * * * *", "2026-01-01 08:37:31", "2026-01-01 09:37:00"},
      {"Asia/Kolkata", "0 0 0 * * * *", "2026-01-01 12:00:00", "2026-01-01 18:30:00"},
      // Spring forward in Berlin, 2026-03-29: 02:00-03:00 local does not exist.
      {"Europe/Berlin", "0 30 2 * * * *", "2026-03-28 12:00:00", "2026-03-30 00:30:00"},
      {"Europe/Berlin", "0 0 * * * * *", "2026-03-29 00:30:00", "2026-03-29 01:00:00"},
      // Fall back, 2026-10-25: 02:30 local comes twice and is due at its first occurrence only.
      {"Europe/Berlin", "0 30 2 * * * *", "2026-10-24 12:00:00", "2026-10-25 00:30:00"},
      {"Europe/Berlin", "0 30 2 * * * *", "2026-10-25 00:30:00", "2026-10-26 01:30:00"},
      {"Europe/Berlin", "0 0 * * * * *", "2026-10-25 00:00:00", "2026-10-25 02:00:00"},
      // Every ten seconds around the repeated hour: its second pass maps to the first.
      {"Europe/Berlin", "*/10 * * * * * *", "2026-10-25 00:59:55", "2026-10-25 02:00:00"},
      {"Europe/Berlin", "*/10 * * * * * *", "2026-10-25 01:30:05", "2026-10-25 02:00:00"},
      {"Europe/Berlin", "*/10 * * * * * *", "2026-10-25 02:00:05", "2026-10-25 02:00:10"},
  };
  for (const auto& c : cases) {
    fakes::ZoneScope zone(c.zone);
    auto e = CronExpression::parse(c.expression);
    ASSERT_TRUE(e.ok()) << c.expression << ": " << e.error();
    auto next = e->next_after(utc(c.after));
    SCOPED_TRACE(std::string(c.zone) + " '" + c.expression + "' after " + c.after);
    if (c.next.empty()) {
      EXPECT_FALSE(next.has_value()) << utc_text(*next);
    } else {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(utc_text(*next), c.next);
    }
  }
}

TEST(CronExpression, ParseErrorsSayWhatIsWrong) {
  struct Bad {
    std::string expression;
    std::string error;
  };
  const std::vector<Bad> cases = {
      {"* * * * * *", "expected 7 fields separated by single blanks, found 6"},
      {"*  * * * * * *", "expected 7 fields separated by single blanks, found 8"},
      {"60 * * * * * *", "value 60 out of range 0-59 in the seconds field"},
      {"0 x * * * * *", "invalid value 'x' in the minutes field"},
      {"0 0 24 * * * *", "value 24 out of range 0-23 in the hours field"},
      {"0 0 0 0 * * *", "value 0 out of range 1-31 in the days of month field"},
      {"*/0 * * * * * *", "value 0 out of range 1-60 in the seconds field"},
      {"1,,2 * * * * * *", "invalid value '' in the seconds field"},
      {"0 0 0 * * * 1969", "value 1969 out of range 1970-2099 in the years field"},
  };
  for (const auto& c : cases) {
    auto e = CronExpression::parse(c.expression);
    ASSERT_FALSE(e.ok()) << c.expression;
    EXPECT_EQ(e.error(), c.error);
  }
}

}  // namespace
}  // namespace desktop::background_scheduler
