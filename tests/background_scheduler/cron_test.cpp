// Cron expressions against local time in fixed zones: parsing, next due times, a half-hour
// offset and a daylight-saving change; the scheduler in virtual time.
#include "background_scheduler/cron.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <string>
#include <vector>

#include "fakes/time_zone.h"
#include "runtime/clock.h"

namespace desktop::background_scheduler {
namespace {

using SystemTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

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
      // Jobs with more than one time of day run in both passes of the repeated hour, so they
      // keep their period: 02:00 CEST, then 02:00 CET an hour later.
      {"Europe/Berlin", "0 0 * * * * *", "2026-10-25 00:00:00", "2026-10-25 01:00:00"},
      {"Europe/Berlin", "*/10 * * * * * *", "2026-10-25 00:59:55", "2026-10-25 01:00:00"},
      {"Europe/Berlin", "*/10 * * * * * *", "2026-10-25 01:30:05", "2026-10-25 01:30:10"},
      {"Europe/Berlin", "*/10 * * * * * *", "2026-10-25 02:00:05", "2026-10-25 02:00:10"},
      {"Europe/Berlin", "0 30 1,2 * * * *", "2026-10-25 00:30:00", "2026-10-25 01:30:00"},
      // A fixed time in the second pass, its first having passed before the start.
      {"Europe/Berlin", "0 30 2 * * * *", "2026-10-25 01:00:00", "2026-10-26 01:30:00"},
      {"America/New_York", "*/10 * * * * * *", "2026-11-01 05:59:55", "2026-11-01 06:00:00"},
      // Lord Howe sets its clock back by half an hour: 01:30-02:00 local comes twice.
      {"Australia/Lord_Howe", "*/10 * * * * * *", "2026-04-04 14:59:55", "2026-04-04 15:00:00"},
      {"Australia/Lord_Howe", "0 45 1 * * * *", "2026-04-04 14:00:00", "2026-04-04 14:45:00"},
      {"Australia/Lord_Howe", "0 45 1 * * * *", "2026-04-04 14:46:00", "2026-04-05 15:15:00"},
      // Steps count from 0 in every field: years 2028, 2031; days 5, 10, ...; months 3, 6, ...
      {"UTC", "0 0 0 1 1 * */3", "2026-06-01 00:00:00", "2028-01-01 00:00:00"},
      {"UTC", "0 0 0 */5 * * *", "2026-01-01 00:00:00", "2026-01-05 00:00:00"},
      {"UTC", "0 0 0 1 */3 * *", "2026-01-01 00:00:00", "2026-03-01 00:00:00"},
      {"UTC", "0 0 0 * * */2 *", "2026-01-01 00:00:00", "2026-01-03 00:00:00"},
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

// Virtual time whose wall clock can also be set back, as a user or a time server may do.
class SettableWallClock final : public runtime::Clock {
 public:
  explicit SettableWallClock(SystemTime start) : base_(start) {}
  time_point now() const override { return base_.now(); }
  SystemTime system_now() const override { return base_.system_now() + shift_; }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    return base_.sleep_until(deadline);
  }
  void advance(duration d) { base_.advance(d); }
  void settle_with(boost::asio::io_context& io) { base_.settle_with(io); }
  void set_wall_back(std::chrono::seconds by) { shift_ -= by; }

 private:
  runtime::VirtualClock base_;
  std::chrono::system_clock::duration shift_{};
};

struct Scheduled : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<SettableWallClock> clock;
  std::vector<SystemTime> wall;                    // the wall time of each run
  std::vector<runtime::Clock::time_point> steady;  // and its steady time

  void start(const char* expression, SystemTime at) {
    clock = std::make_shared<SettableWallClock>(at);
    clock->settle_with(io);
    cron = std::make_unique<CronScheduler>(clock, [this](boost::asio::awaitable<void> task) {
      boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    });
    ASSERT_TRUE(cron->add(expression,
                          [this]() -> boost::asio::awaitable<void> {
                            wall.push_back(clock->system_now());
                            steady.push_back(clock->now());
                            co_return;
                          })
                    .ok());
    cron->start();
    io.poll();
  }
  void run_for(std::chrono::seconds d) {
    for (auto left = d; left > 0s; left -= 1s) clock->advance(1s);
  }
  std::unique_ptr<CronScheduler> cron;
};

TEST_F(Scheduled, PeriodicJobsKeepTheirPeriodThroughTheRepeatedHour) {
  struct Zone {
    const char* zone;
    std::string before_change;  // UTC, shortly before the clock goes back
  };
  for (const Zone& z : {Zone{"Europe/Berlin", "2026-10-25 00:58:00"},
                        Zone{"America/New_York", "2026-11-01 05:58:00"},
                        Zone{"Australia/Lord_Howe", "2026-04-04 14:58:00"}}) {
    SCOPED_TRACE(z.zone);
    fakes::ZoneScope zone(z.zone);
    wall.clear();
    start("*/10 * * * * * *", utc(z.before_change));
    run_for(5min);
    ASSERT_EQ(wall.size(), 30u);
    for (std::size_t i = 1; i < wall.size(); ++i)
      EXPECT_EQ(wall[i] - wall[i - 1], 10s) << "after " << utc_text(wall[i - 1]);
  }
}

// The wall clock set back by whole periods or not, just after a run or just before the next:
// the job runs within one period of the step, no gap between runs outlasts the period, and it
// goes on at the tens of the new wall clock instead of waiting for the old due time.
TEST_F(Scheduled, ASetBackWallClockLosesNoRun) {
  fakes::ZoneScope zone("UTC");
  struct Step {
    std::chrono::seconds back;
    std::chrono::seconds after_run;  // how long after the run at 14:07:50
  };
  for (const Step& c :
       {Step{600s, 1s}, Step{600s, 9s}, Step{5s, 1s}, Step{3s, 7s}, Step{86400s, 4s}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.back.count() << " s back, " << c.after_run.count() << " s after a run");
    wall.clear();
    steady.clear();
    start("*/10 * * * * * *", utc("2026-01-01 14:07:31"));
    run_for(19s + c.after_run);  // runs at :40 and :50
    ASSERT_EQ(wall.size(), 2u);
    clock->set_wall_back(c.back);
    const auto stepped_at = clock->now();
    const auto new_wall = clock->system_now();
    run_for(60s);
    ASSERT_GE(wall.size(), 8u);
    EXPECT_GT(steady[2], stepped_at);
    EXPECT_LE(steady[2] - stepped_at, 10s);
    for (std::size_t i = 1; i < steady.size(); ++i)
      EXPECT_LE(steady[i] - steady[i - 1], 10s) << "a run lost after " << utc_text(wall[i - 1]);
    EXPECT_LE(wall[3] - new_wall, 20s);
    for (std::size_t i = 3; i < wall.size(); ++i) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(wall[i]) % 10, 0) << utc_text(wall[i]);
      if (i > 3) {
        EXPECT_EQ(wall[i] - wall[i - 1], 10s);
      }
    }
  }
}

TEST_F(Scheduled, AnHourlyJobIsPlannedAgainAfterASetBack) {
  fakes::ZoneScope zone("UTC");
  start("0 0 * * * * *", utc("2026-01-01 14:59:00"));
  run_for(90s);  // the run at 15:00
  ASSERT_EQ(wall.size(), 1u);
  clock->set_wall_back(3600s);  // 14:00:30 again
  run_for(3600s);
  ASSERT_EQ(wall.size(), 2u);
  EXPECT_EQ(utc_text(wall[1]), "2026-01-01 15:00:00");
  EXPECT_LE(steady[1] - steady[0], 3600s);
}

}  // namespace
}  // namespace desktop::background_scheduler
