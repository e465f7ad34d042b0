// The line protocol spoken with the companion overlay: one compact JSON object per line, the
// program's hello, state updates, error replies and the terminate line out, the overlay's ready,
// log and action lines in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <nlohmann/json_fwd.hpp>

#include "runtime/result.h"
#include "services/pelda_ipc/pelda_state.h"

namespace desktop::services::pelda_ipc {

inline constexpr std::string_view TERMINATE_LINE = "{\"type\":\"terminate\"}\n";

// The full "state_update" line, members in declared order and absent fields left out.
Result<std::string> encode_state_update(PeldaState state, PeldaStatePayload payload);
// The first line of every connection: {"pid":N,"type":"pid"} and a line feed.
std::string encode_pid_hello(std::uint32_t pid);
// {"type":"error","shake":…[,"message":…]} and a line feed.
std::string encode_error(bool shake, const std::optional<std::string>& message);

struct OpenMeeting {
  std::optional<std::string> meeting_id;
  std::optional<std::string> calendar_event_id;
  bool operator==(const OpenMeeting&) const = default;
};
struct Dismiss {
  bool operator==(const Dismiss&) const = default;
};
using PeldaAction = std::variant<OpenMeeting, Dismiss>;

struct PeldaLog {
  std::string level;
  std::string message;
  // The context as compact JSON text; none when missing or null.
  std::optional<std::string> context;
  bool operator==(const PeldaLog&) const = default;
};
struct PeldaReady {
  bool operator==(const PeldaReady&) const = default;
};

// One line the overlay sent.
using PeldaMessage = std::variant<PeldaAction, PeldaLog, PeldaReady>;

// Deepest nesting an inbound line may have; one more level is refused.
inline constexpr std::size_t INBOUND_MAX_DEPTH = 127;

// Reads one trimmed, non-empty inbound line; fails with the reader's description.
Result<PeldaMessage> parse_pelda_message(std::string_view line);
// Whether a line parse_pelda_message refused was meant as an action: an object whose "type" is
// exactly "action", under the same rules for depth and trailing text.
bool is_action_message(std::string_view line);

// "Dismiss" or "OpenMeeting { meeting_id: Some(\"M\"), calendar_event_id: None }".
std::string debug_text(const PeldaAction& action);

// The page event that asks the web application to open a path.
struct NavigatePayload {
  std::string url;
  std::optional<std::string> intent_id;
};
// Keys in ascending order: "intentId" (when present), then "url".
nlohmann::json to_json(const NavigatePayload& payload);

// "/meetings/{id}", "/meetings/new?calendarEventId={id}" or "/", ids percent-encoded.
std::string meeting_navigation_path(const std::optional<std::string>& meeting_id,
                                    const std::optional<std::string>& calendar_event_id);

}  // namespace desktop::services::pelda_ipc
