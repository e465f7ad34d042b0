// Seven-field cron expressions matched against local wall-clock time, and the scheduler that
// starts each due run as a task of its own.
//
//   second minute hour day-of-month month day-of-week year
//
// A field is "*", "*/n" (every n-th value counted from 0: "*/3" in years is 2028, 2031, ...) or a
// comma-separated list of numbers. Day of week runs 0-6 from Sunday (7 is Sunday too); year
// 1970-2099. A time must match every field, day of month and day of week both.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"

namespace desktop::runtime {
class Clock;
}

namespace desktop::background_scheduler {

class CronExpression {
 public:
  // The reason as text when the expression does not parse.
  static Result<CronExpression> parse(std::string_view text);

  // The first instant strictly after `after` whose local time matches. A local time that a
  // clock change skips never matches. One that it repeats matches at both occurrences, so a job
  // every few seconds, minutes or hours keeps its period through the repeated hour; only a job
  // at one fixed time of day (a single number in each of second, minute and hour) matches at
  // the first occurrence alone. Nothing when no time up to the last year of the range matches.
  std::optional<std::chrono::system_clock::time_point> next_after(
      std::chrono::system_clock::time_point after) const;

 private:
  // The first matching wall time at or after `wall`, both as seconds since 1970-01-01 00:00 of
  // the local calendar.
  std::optional<std::int64_t> first_wall_from(std::int64_t wall) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1-31
  std::bitset<13> months_;   // 1-12
  std::bitset<7> weekdays_;  // 0 = Sunday
  std::bitset<130> years_;   // 1970-2099
  bool fixed_time_ = false;
};

// Runs jobs on their cron schedules, with time from the clock: each due run is spawned as a
// task of its own and not waited for. Due times missed while the machine slept (or the clock
// jumped ahead) fire once in all, not once each. When the wall clock is set back, no job waits
// for the old due time to come round: each runs at the instant its old plan gave it, or at its
// next match on the new wall clock when that comes sooner.
class CronScheduler {
 public:
  using Job = std::function<boost::asio::awaitable<void>()>;
  using Spawn = std::function<void(boost::asio::awaitable<void>)>;

  CronScheduler(std::shared_ptr<runtime::Clock> clock, Spawn spawn);

  // Parses the expression and sets the job's first due time after now; the job number.
  Result<std::size_t> add(std::string_view expression, Job job);
  // Spawns the scheduler's loop; the loop keeps the jobs alive.
  void start();

 private:
  struct Entry {
    CronExpression expression;
    Job job;
    std::optional<std::chrono::system_clock::time_point> due;
  };
  // The wall and the steady time of the last look at the clock.
  struct Seen {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady;
  };
  struct State {
    std::shared_ptr<runtime::Clock> clock;
    Spawn spawn;
    std::vector<Entry> entries;
    std::optional<Seen> last_seen;
  };
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace desktop::background_scheduler
