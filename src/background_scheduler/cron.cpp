#include "background_scheduler/cron.h"

#include <charconv>
#include <ctime>
#include <fmt/format.h>

#include "runtime/clock.h"

namespace desktop::background_scheduler {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2099;
// The longest wait before the wall clock is read again, so a clock change or a sleep of the
// machine is noticed.
constexpr auto kMaxWait = std::chrono::seconds(60);
// Wall and steady time may part by a little between two looks without anyone setting the clock.
constexpr auto kStepTolerance = std::chrono::seconds(1);

struct FieldRange {
  std::string_view name;
  int min;
  int max;
};

constexpr FieldRange kFields[] = {{"seconds", 0, 59},
                                  {"minutes", 0, 59},
                                  {"hours", 0, 23},
                                  {"days of month", 1, 31},
                                  {"months", 1, 12},
                                  {"days of week", 0, 7},
                                  {"years", kFirstYear, kLastYear}};

Result<int> number(std::string_view text, const FieldRange& range) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return Err(fmt::format("invalid value '{}' in the {} field", text, range.name));
  if (value < range.min || value > range.max)
    return Err(fmt::format("value {} out of range {}-{} in the {} field", value, range.min,
                           range.max, range.name));
  return value;
}

// The values a field names.
Result<std::vector<int>> field_values(std::string_view text, const FieldRange& range) {
  std::vector<int> values;
  if (text == "*") {
    for (int v = range.min; v <= range.max; ++v) values.push_back(v);
    return values;
  }
  if (text.starts_with("*/")) {
    auto step = number(text.substr(2), {range.name, 1, range.max - range.min + 1});
    if (!step) return Err(step.error());
    // Counted from 0, not from the field's first value: */3 in years is 2028, not 2027.
    for (int v = 0; v <= range.max; v += *step)
      if (v >= range.min) values.push_back(v);
    return values;
  }
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    auto item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    auto v = number(item, range);
    if (!v) return Err(v.error());
    values.push_back(*v);
    if (comma == std::string_view::npos) return values;
    start = comma + 1;
  }
}

template <std::size_t N>
Status fill(std::bitset<N>& bits, std::string_view text, const FieldRange& range, int offset) {
  auto values = field_values(text, range);
  if (!values) return Err(values.error());
  for (int v : *values) bits.set(static_cast<std::size_t>((v - offset) % static_cast<int>(N)));
  return {};
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date, and back.
std::int64_t days_from_civil(int year, int month, int day) {
  int y = year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<int>(days - era * 146097);
  int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(yoe + era * 400) + (month <= 2 ? 1 : 0);
}

int weekday_of(int year, int month, int day) {
  std::int64_t days = days_from_civil(year, month, day);
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
}

// Seconds that the local clock is ahead of UTC at `t`.
std::int64_t offset_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// The first instant in (from, to] at which the local offset is no longer `offset`, or nothing.
// Offsets change at most every few weeks, so a day's step does not jump over two changes.
std::optional<std::time_t> next_change(std::time_t from, std::time_t to, std::int64_t offset) {
  if (to <= from) return std::nullopt;
  std::time_t lo = from, hi = to;
  if (offset_at(to) == offset) {
    constexpr std::time_t kDay = 86400;
    if (to - from <= kDay) return std::nullopt;
    std::time_t probe = from + kDay;
    while (probe < to && offset_at(probe) == offset) probe += kDay;
    if (probe >= to) return std::nullopt;
    lo = probe - kDay;
    hi = probe;
  }
  while (hi - lo > 1) {
    std::time_t mid = lo + (hi - lo) / 2;
    (offset_at(mid) == offset ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace

Result<CronExpression> CronExpression::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    auto blank = text.find(' ', start);
    fields.push_back(text.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (fields.size() != 7)
    return Err(
        fmt::format("expected 7 fields separated by single blanks, found {}", fields.size()));
  CronExpression e;
  Status s;
  if (!(s = fill(e.seconds_, fields[0], kFields[0], 0))) return Err(s.error());
  if (!(s = fill(e.minutes_, fields[1], kFields[1], 0))) return Err(s.error());
  if (!(s = fill(e.hours_, fields[2], kFields[2], 0))) return Err(s.error());
  if (!(s = fill(e.days_, fields[3], kFields[3], 0))) return Err(s.error());
  if (!(s = fill(e.months_, fields[4], kFields[4], 0))) return Err(s.error());
  if (!(s = fill(e.weekdays_, fields[5], kFields[5], 0))) return Err(s.error());  // 7 wraps to 0
  if (!(s = fill(e.years_, fields[6], kFields[6], kFirstYear))) return Err(s.error());
  auto single = [](std::string_view f) { return f.find_first_of("*,") == std::string_view::npos; };
  e.fixed_time_ = single(fields[0]) && single(fields[1]) && single(fields[2]);
  return e;
}

std::optional<std::int64_t> CronExpression::first_wall_from(std::int64_t wall) const {
  std::int64_t days = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  auto second_of_day = static_cast<int>(wall - days * 86400);
  int year = 0, month = 0, day = 0;
  civil_from_days(days, year, month, day);
  const int start_h = second_of_day / 3600, start_m = second_of_day / 60 % 60,
            start_s = second_of_day % 60;
  bool first_day = true;
  for (; year <= kLastYear; ++year, month = 1, day = 1) {
    if (year < kFirstYear || !years_.test(static_cast<std::size_t>(year - kFirstYear))) {
      first_day = false;
      continue;
    }
    for (; month <= 12; ++month, day = 1) {
      if (!months_.test(static_cast<std::size_t>(month))) {
        first_day = false;
        continue;
      }
      for (; day <= days_in_month(year, month); ++day, first_day = false) {
        if (!days_.test(static_cast<std::size_t>(day)) ||
            !weekdays_.test(static_cast<std::size_t>(weekday_of(year, month, day))))
          continue;
        for (int h = first_day ? start_h : 0; h < 24; ++h) {
          if (!hours_.test(static_cast<std::size_t>(h))) continue;
          const bool first_hour = first_day && h == start_h;
          for (int m = first_hour ? start_m : 0; m < 60; ++m) {
            if (!minutes_.test(static_cast<std::size_t>(m))) continue;
            const bool first_minute = first_hour && m == start_m;
            for (int s = first_minute ? start_s : 0; s < 60; ++s)
              if (seconds_.test(static_cast<std::size_t>(s)))
                return days_from_civil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
          }
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<SystemTime> CronExpression::next_after(SystemTime after) const {
  // Real time is walked in stretches of one local offset; inside a stretch the wall clock runs
  // evenly, so the first matching wall time in it is the first due instant.
  std::time_t cursor =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(after)) + 1;
  for (int stretches = 0; stretches < 4096; ++stretches) {
    const std::int64_t offset = offset_at(cursor);
    auto wall = first_wall_from(cursor + offset);
    if (!wall) return std::nullopt;
    const auto t = static_cast<std::time_t>(*wall - offset);
    if (auto change = next_change(cursor, t, offset)) {
      cursor = *change;
      continue;
    }
    if (fixed_time_) {
      // A set-back within the day before may have shown this wall time already.
      std::int64_t before = offset_at(t - 86400);
      if (before > offset && offset_at(static_cast<std::time_t>(*wall - before)) == before) {
        cursor = t + 1;
        continue;
      }
    }
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

CronScheduler::CronScheduler(std::shared_ptr<runtime::Clock> clock, Spawn spawn)
    : state_(std::make_shared<State>(State{std::move(clock), std::move(spawn), {}, {}})) {}

Result<std::size_t> CronScheduler::add(std::string_view expression, Job job) {
  auto parsed = CronExpression::parse(expression);
  if (!parsed) return Err(parsed.error());
  auto now = state_->clock->system_now();
  auto due = parsed->next_after(now);
  state_->last_seen = Seen{now, state_->clock->now()};
  state_->entries.push_back({std::move(*parsed), std::move(job), due});
  return state_->entries.size() - 1;
}

void CronScheduler::start() {
  state_->spawn(run(state_));
}

boost::asio::awaitable<void> CronScheduler::run(std::shared_ptr<State> state) {
  auto& clock = *state->clock;
  for (;;) {
    auto now = clock.system_now();
    auto steady = clock.now();
    // The wall clock was set back: the due times planned from the later time lie too far ahead.
    // A job keeps the instant its old plan gave it, so the one whose time has come runs now,
    // unless the new wall time matches it sooner.
    if (state->last_seen) {
      auto step = (now - state->last_seen->wall) -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      steady - state->last_seen->steady);
      if (step < -kStepTolerance) {
        for (auto& e : state->entries) {
          auto fresh = e.expression.next_after(now);
          if (e.due)
            e.due = fresh ? std::min(*fresh, *e.due + step) : *e.due + step;
          else
            e.due = fresh;
        }
      }
    }
    state->last_seen = Seen{now, steady};
    std::optional<SystemTime> earliest;
    for (const auto& e : state->entries)
      if (e.due && (!earliest || *e.due < *earliest)) earliest = e.due;
    if (!earliest) co_return;  // nothing will ever be due
    if (*earliest > now) {
      auto wait = std::min<std::chrono::system_clock::duration>(*earliest - now, kMaxWait);
      auto sleeping = clock.sleep(std::chrono::duration_cast<runtime::Clock::duration>(wait));
      co_await std::move(sleeping);
      continue;
    }
    for (auto& e : state->entries) {
      if (!e.due || *e.due > now) continue;
      state->spawn(e.job());
      // From now, not from the due time: missed due times collapse into this one run.
      e.due = e.expression.next_after(now);
    }
  }
}

}  // namespace desktop::background_scheduler
