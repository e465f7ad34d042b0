#include "runtime/rfc3339.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "fakes/time_zone.h"

namespace desktop::runtime {
namespace {

using namespace std::chrono;

// 2025-03-01T16:05:00Z
constexpr std::int64_t kBase = 1740845100;

std::optional<std::int64_t> seconds_of(std::string_view text, Rfc3339Form form) {
  auto parsed = parse_rfc3339(text, form);
  if (!parsed) return std::nullopt;
  return duration_cast<seconds>(parsed->time_since_epoch()).count();
}

TEST(Rfc3339, TheFormsEachReaderAccepts) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> strict, lenient;  // seconds since the epoch; none: unreadable
  } cases[] = {
      {"2025-03-01T16:05:00Z", kBase, kBase},
      {"2025-03-01t16:05:00z", kBase, kBase},
      {"2025-03-01 16:05:00Z", kBase, kBase},
      {"2025-03-01T16:05:00.999999999Z", kBase, kBase},
      {"2025-03-01T18:05:00+02:00", kBase, kBase},
      {"2025-03-01T12:35:00-03:30", kBase, kBase},
      {"2025-03-01T16:05:00-00:00", kBase, kBase},
      {"2016-12-31T23:59:60Z", 1483228800, 1483228800},
      // The allowances, one per row.
      {"2025-03-01T18:05:00+0200", std::nullopt, kBase},
      {"2025-03-01T16:05:00 Z", std::nullopt, kBase},
      {"2025-03-01T16:05:00.5\t+00:00", std::nullopt, kBase},
      {"2025-03-01T16:05:00Z  \n", std::nullopt, kBase},
      {"2025-03-01T16:05:00UTC", std::nullopt, kBase},
      {"2025-03-01T16:05:00 uTc", std::nullopt, kBase},
      // Unreadable by both.
      {"2025-03-01T16:05:00", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:00 ", std::nullopt, std::nullopt},
      {"2025-03-01T16:05Z", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:00.Z", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:00+24:00", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:00+2400", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:00+02:60", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:00+2:00", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:00+02:0", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:00GMT", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:00UT", std::nullopt, std::nullopt},
      {" 2025-03-01T16:05:00Z", std::nullopt, std::nullopt},
      {"2025-03-01X16:05:00Z", std::nullopt, std::nullopt},
      {"2025-3-01T16:05:00Z", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      // Impossible dates and times are unreadable, not rolled over.
      {"2025-02-30T10:00:00Z", std::nullopt, std::nullopt},
      {"2025-02-29T10:00:00Z", std::nullopt, std::nullopt},
      {"2025-13-01T10:00:00Z", std::nullopt, std::nullopt},
      {"2025-00-10T10:00:00Z", std::nullopt, std::nullopt},
      {"2025-04-31T10:00:00Z", std::nullopt, std::nullopt},
      {"2025-03-00T10:00:00Z", std::nullopt, std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt, std::nullopt},
      {"2025-03-01T16:60:00Z", std::nullopt, std::nullopt},
      {"2025-03-01T16:05:61Z", std::nullopt, std::nullopt},
      {"2024-02-29T00:00:00Z", 1709164800, 1709164800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seconds_of(c.text, Rfc3339Form::strict), c.strict) << c.text;
    EXPECT_EQ(seconds_of(c.text, Rfc3339Form::lenient), c.lenient) << c.text;
  }
  auto fraction = parse_rfc3339("2025-03-01T16:05:00.25Z");
  ASSERT_TRUE(fraction.ok());
  EXPECT_EQ(duration_cast<milliseconds>(fraction->time_since_epoch()).count() % 1000, 250);
}

TEST(Rfc3339, OutOfTheClockRangeIsToldApart) {
  auto far = parse_rfc3339("9999-12-31T23:59:59Z");
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error(), Rfc3339Error::out_of_range);
  auto impossible = parse_rfc3339("9999-02-30T23:59:59Z");
  ASSERT_FALSE(impossible.ok());
  EXPECT_EQ(impossible.error(), Rfc3339Error::invalid);
}

using fakes::ZoneScope;

TEST(Rfc3339, ClockTimeInTheLocalZone) {
  struct Case {
    const char* zone;
    std::string_view instant;
    std::string shown;
  } cases[] = {
      {"UTC", "2025-03-01T16:05:00Z", "4:05pm"},
      {"EET-2", "2025-03-01T16:05:00Z", "6:05pm"},
      {"EST5", "2025-03-01T16:05:00Z", "11:05am"},
      {"UTC", "2025-03-01T00:30:00Z", "12:30am"},
      {"UTC", "2025-03-01T12:30:00Z", "12:30pm"},
      {"UTC", "2025-03-01T09:05:00Z", "9:05am"},
      // The zone's rule at that instant: summer time in Berlin.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2025-07-01T16:05:00Z", "6:05pm"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2025-01-01T16:05:00Z", "5:05pm"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    auto instant = parse_rfc3339(c.instant);
    ASSERT_TRUE(instant.ok());
    EXPECT_EQ(local_clock_time(*instant), c.shown) << c.zone << " " << c.instant;
  }
}

}  // namespace
}  // namespace desktop::runtime
