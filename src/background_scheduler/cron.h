// Seven-field cron expressions matched against local wall-clock time, and the scheduler that
// starts each due run as a task of its own.
//
//   second minute hour day-of-month month day-of-week year
//
// A field is "*", "*/n" (every n-th value counted from the field's first value) or a
// comma-separated list of numbers. Day of week runs 0-6 from Sunday (7 is Sunday too); year
// 1970-2099. A time must match every field.
#pragma once

#include <utility>  // before Asio
#include <bitset>
#include <chrono>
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

  // The first local time strictly after `after` that matches. A local time that a clock change
  // skips never matches; one it repeats matches at its first occurrence only. Nothing when no
  // time up to the last year of the range matches.
  std::optional<std::chrono::system_clock::time_point> next_after(
      std::chrono::system_clock::time_point after) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1-31
  std::bitset<13> months_;   // 1-12
  std::bitset<7> weekdays_;  // 0 = Sunday
  std::bitset<130> years_;   // 1970-2099
};

// Runs jobs on their cron schedules, with time from the clock: each due run is spawned as a
// task of its own and not waited for. Due times missed while the machine slept (or the clock
// jumped) fire once in all, not once each.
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
  struct State {
    std::shared_ptr<runtime::Clock> clock;
    Spawn spawn;
    std::vector<Entry> entries;
  };
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace desktop::background_scheduler
