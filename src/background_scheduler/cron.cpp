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

// The values a field names, as offsets from the field's minimum.
Result<std::vector<int>> field_values(std::string_view text, const FieldRange& range) {
  std::vector<int> values;
  if (text == "*") {
    for (int v = range.min; v <= range.max; ++v) values.push_back(v);
    return values;
  }
  if (text.starts_with("*/")) {
    auto step = number(text.substr(2), {range.name, 1, range.max - range.min + 1});
    if (!step) return Err(step.error());
    for (int v = range.min; v <= range.max; v += *step) values.push_back(v);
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

// Days since 1970-01-01 of a civil date, and its weekday (0 = Sunday).
int weekday_of(int year, int month, int day) {
  int y = year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long days = static_cast<long>(era) * 146097 + doe - 719468;
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
}

struct Wall {
  int year, month, day, hour, minute, second;
};

// The first instant at which the local clock reads `w`, or nothing when a clock change skips it.
std::optional<std::time_t> first_instant_of(const Wall& w) {
  std::optional<std::time_t> best;
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = w.year - 1900;
    tm.tm_mon = w.month - 1;
    tm.tm_mday = w.day;
    tm.tm_hour = w.hour;
    tm.tm_min = w.minute;
    tm.tm_sec = w.second;
    tm.tm_isdst = dst;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    bool same = back.tm_year == w.year - 1900 && back.tm_mon == w.month - 1 &&
                back.tm_mday == w.day && back.tm_hour == w.hour && back.tm_min == w.minute &&
                back.tm_sec == w.second;
    if (same && (!best || t < *best)) best = t;
  }
  return best;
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
  return e;
}

std::optional<SystemTime> CronExpression::next_after(SystemTime after) const {
  auto after_s = std::chrono::floor<std::chrono::seconds>(after);
  std::time_t after_t = std::chrono::system_clock::to_time_t(after_s);
  std::tm local{};
  localtime_r(&after_t, &local);
  // Wall times of the first day before `after`'s may still lie after it only when the clock is
  // set back within the next hours, and then by at most a few hours; all others are passed over
  // without a conversion, which costs far more than the scan (a job every few seconds would
  // otherwise convert thousands of candidates per due time).
  constexpr int kLongestSetBack = 3 * 3600;
  const std::time_t later_t = after_t + kLongestSetBack;
  std::tm later{};
  localtime_r(&later_t, &later);
  const int look_back = later.tm_gmtoff < local.tm_gmtoff ? kLongestSetBack : 0;
  const int first_second_of_day =
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec - look_back;

  int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
  bool first_day = true;
  for (; year <= kLastYear; month = 1, day = 1) {
    if (year < kFirstYear || !years_.test(static_cast<std::size_t>(year - kFirstYear))) {
      ++year;
      first_day = false;
      continue;
    }
    for (; month <= 12; ++month, day = 1) {
      if (!months_.test(static_cast<std::size_t>(month))) {
        first_day = false;
        continue;
      }
      for (; day <= days_in_month(year, month); ++day) {
        bool check_day = days_.test(static_cast<std::size_t>(day)) &&
                         weekdays_.test(static_cast<std::size_t>(weekday_of(year, month, day)));
        if (check_day) {
          for (int h = 0; h < 24; ++h) {
            if (!hours_.test(static_cast<std::size_t>(h))) continue;
            for (int m = 0; m < 60; ++m) {
              if (!minutes_.test(static_cast<std::size_t>(m))) continue;
              for (int s = 0; s < 60; ++s) {
                if (!seconds_.test(static_cast<std::size_t>(s))) continue;
                if (first_day && h * 3600 + m * 60 + s < first_second_of_day) continue;
                auto t = first_instant_of({year, month, day, h, m, s});
                if (t && *t > after_t) return std::chrono::system_clock::from_time_t(*t);
              }
            }
          }
        }
        first_day = false;
      }
    }
    ++year;
  }
  return std::nullopt;
}

CronScheduler::CronScheduler(std::shared_ptr<runtime::Clock> clock, Spawn spawn)
    : state_(std::make_shared<State>(State{std::move(clock), std::move(spawn), {}})) {}

Result<std::size_t> CronScheduler::add(std::string_view expression, Job job) {
  auto parsed = CronExpression::parse(expression);
  if (!parsed) return Err(parsed.error());
  auto due = parsed->next_after(state_->clock->system_now());
  state_->entries.push_back({std::move(*parsed), std::move(job), due});
  return state_->entries.size() - 1;
}

void CronScheduler::start() {
  state_->spawn(run(state_));
}

boost::asio::awaitable<void> CronScheduler::run(std::shared_ptr<State> state) {
  auto& clock = *state->clock;
  for (;;) {
    std::optional<SystemTime> earliest;
    for (const auto& e : state->entries)
      if (e.due && (!earliest || *e.due < *earliest)) earliest = e.due;
    if (!earliest) co_return;  // nothing will ever be due
    auto now = clock.system_now();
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
