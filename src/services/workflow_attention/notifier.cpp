/*
 * Prepares the change event for sending: its time as UTC text and its fields as a JSON object.
 */
#include "services/workflow_attention/notifier.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace desktop::services::workflow_attention {

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, where a cast would round up, so the time of
  // day below is never negative. A time of 7.2509 seconds gives "07.250".
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss clock{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

nlohmann::ordered_json to_json(const WorkflowAttentionChanged& event) {
  nlohmann::ordered_json out;
  out["total"] = event.total;
  out["previous_total"] = event.previous_total;
  out["increased"] = event.increased;
  out["timestamp"] = event.timestamp;
  return out;
}

}  // namespace desktop::services::workflow_attention
