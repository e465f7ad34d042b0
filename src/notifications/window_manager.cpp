/*
 * Turns a notification's JSON into an overlay panel and sends it. show_notification_window leads:
 * notification_pelda_state picks the panel, checks against the capture state may drop it,
 * notification_state_payload fills the fields and the sink sends them. Strings are read through
 * text(), so a missing or wrongly typed member becomes none instead of an exception. The capture
 * state is only read, never changed.
 */
#include "notifications/window_manager.h"

#include <nlohmann/json.hpp>

#include "records/capture_state.h"
#include "runtime/debug_text.h"
#include "runtime/log.h"
#include "runtime/rfc3339.h"
#include "services/pelda_ipc/pelda_sink.h"

namespace desktop::notifications {

namespace {

constexpr std::string_view kTarget = "desktop_lib::notifications::window_manager";
constexpr std::string_view kBackToBackPrefix = "back_to_back_meeting_";

// The member when it is a string; any other type counts as missing.
std::optional<std::string> text(const nlohmann::json& notification, const char* key) {
  if (!notification.is_object()) return std::nullopt;
  auto it = notification.find(key);
  // The type is tested first because get<std::string>() throws on any other type.
  if (it == notification.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The rest of "id" after the prefix; none without the prefix.
std::optional<std::string> back_to_back_current_meeting(const nlohmann::json& notification) {
  auto id = text(notification, "id");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  // "back_to_back_meeting_m42" gives "m42"; the bare prefix gives an empty string, not none.
  if (!id || id->rfind(kBackToBackPrefix, 0) != 0) return std::nullopt;
  return id->substr(kBackToBackPrefix.size());
}

// Puts the local start time before the title: a clock time of "10:00" and the title "Standup" give
// "10:00 Standup". When the start is missing, does not parse or has no local time, the title
// stands alone; without a title the device name is used.
std::optional<std::string> matched_subtitle(const nlohmann::json& notification) {
  auto title = text(notification, "title");
  if (!title) return text(notification, "deviceName");
  if (auto start = text(notification, "startTime")) {
    auto instant = runtime::parse_rfc3339(*start, runtime::Rfc3339Form::lenient);
    if (instant)
      if (auto shown = runtime::local_clock_time(*instant)) return *shown + " " + *title;
  }
  return title;
}

}  // namespace

// "type" decides first, and "matchedEventType" is read only for "microphone". There "calendar" or
// "meeting" gives the matched panel, and anything else, a missing member included, gives the
// instant one.
std::optional<PeldaState> notification_pelda_state(const nlohmann::json& notification) {
  auto type = text(notification, "type");
  if (!type) return std::nullopt;
  if (*type == "meeting" || *type == "calendar") return PeldaState::PanelScheduledEngagementStart;
  if (*type == "back_to_back_meeting") return PeldaState::PanelScheduledBackToBack;
  if (*type != "microphone") return std::nullopt;
  auto matched = text(notification, "matchedEventType");
  if (matched && (*matched == "meeting" || *matched == "calendar"))
    return PeldaState::PanelDetectedMatchedEngagement;
  return PeldaState::PanelDetectedInstantMeeting;
}

// An empty array gives an empty list, which stays distinct from none for a missing member.
std::optional<std::vector<PeldaAttendee>> notification_attendees(
    const nlohmann::json& notification) {
  if (!notification.is_object()) return std::nullopt;
  auto it = notification.find("attendees");
  if (it == notification.end() || !it->is_array()) return std::nullopt;
  std::vector<PeldaAttendee> attendees;
  // An element that is not an object still adds an attendee with three empty fields, so [{"name":
  // "A"}, 5] gives two entries.
  for (const auto& element : *it)
    attendees.push_back(
        {text(element, "name"), text(element, "email"), text(element, "profileImageUrl")});
  return attendees;
}

SplitButtons back_to_back_split_buttons() {
  SplitButtons buttons;
  buttons.top_icon = "stop.fill";
  buttons.top_tooltip_text = "End Meeting";
  buttons.bottom_icon = "arrow.up.right";
  buttons.bottom_tooltip_text = "Jump to Next";
  return buttons;
}

// The two detected panels have a fixed title and describe the call in the subtitle; the others
// take title and start time from the notification and leave the subtitle unset. The fields after
// the switch are filled for every state and stay none where the notification lacks them.
PeldaStatePayload notification_state_payload(const nlohmann::json& notification, PeldaState state) {
  PeldaStatePayload p;
  switch (state) {
    case PeldaState::PanelDetectedInstantMeeting:
      p.title = "Video Call Detected";
      p.subtitle = text(notification, "deviceName");
      p.meeting_id = text(notification, "meetingId");
      break;
    case PeldaState::PanelDetectedMatchedEngagement:
      p.title = "Video Call Detected";
      p.subtitle = matched_subtitle(notification);
      p.meeting_id = text(notification, "meetingId");
      break;
    case PeldaState::PanelScheduledBackToBack:
      p.title = text(notification, "title");
      p.start_time = text(notification, "startTime");
      // Taken from "id", not "meetingId": this is the value show_notification_window compares with
      // the captured meeting, so the panel refers to the meeting that passed the check.
      p.meeting_id = back_to_back_current_meeting(notification);
      p.split_buttons = back_to_back_split_buttons();
      break;
    default:
      p.title = text(notification, "title");
      p.start_time = text(notification, "startTime");
      p.meeting_id = text(notification, "meetingId");
      break;
  }
  p.attendees = notification_attendees(notification);
  p.calendar_event_id = text(notification, "calendarEventId");
  p.current_meeting_title = text(notification, "currentMeetingTitle");
  p.next_meeting_title = text(notification, "nextMeetingTitle");
  p.next_start_time = text(notification, "nextStartTime");
  p.next_meeting_id = text(notification, "nextMeetingId");
  p.next_calendar_event_id = text(notification, "nextCalendarEventId");
  return p;
}

// The arguments are taken by value because the coroutine may run after its caller has returned and
// must keep them across the send. In the debug dump, invalid UTF-8 is replaced, since dump() would
// otherwise throw and end the notification over a log line.
boost::asio::awaitable<void> show_notification_window(
    std::shared_ptr<records::CaptureState> capture_state,
    std::shared_ptr<services::pelda_ipc::PeldaSink> sink, nlohmann::json notification,
    std::optional<std::uint64_t>) {
  // Attendee e-mails are in here: debug only.
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "Showing notification with data: {}",
               notification.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto state = notification_pelda_state(notification);
  if (!state) {
    log::debug(kTarget, "Notification type does not map to pelda state, dropping");
    log::debug(kTarget, "No pelda available, notification dropped");
    co_return;
  }

  if (*state == PeldaState::PanelScheduledBackToBack) {
    bool running = false;
    std::optional<std::string> captured;
    {
      // Both fields are copied under one lock, so they describe the same moment. The inner block
      // ends the lock before the comparison and logging.
      auto fields = capture_state->lock();
      running = fields->is_running;
      captured = fields->meeting_id;
    }
    auto current = back_to_back_current_meeting(notification);
    // With the id "back_to_back_meeting_m1" the panel passes only while m1 is being captured. No
    // capture, a capture of m2 or one without a meeting id drops it.
    if (!current || !running || !captured || *captured != *current) {
      log::debug(kTarget,
                 "Back-to-back notification rejected: not capturing the notification's current "
                 "meeting (is_capturing={}, captured_meeting_id={}, "
                 "notification_current_meeting_id={})",
                 running, runtime::debug_value(captured), runtime::debug_value(current));
      co_return;
    }
  }

  // Tests the type rather than the panel, so matched and instant calls are both dropped during a
  // capture. A missing type compares unequal, and the lock is taken only for microphone
  // notifications.
  if (text(notification, "type") == "microphone" && capture_state->lock()->is_running) {
    log::info(kTarget,
              "Microphone detection notification rejected: a capture is already running "
              "(TKQ-6098)");
    co_return;
  }

  auto payload = notification_state_payload(notification, *state);
  auto sending = sink->send_state(*state, std::move(payload));
  // A failed send is logged and not retried; the caller cannot tell it from a success.
  if (auto sent = co_await std::move(sending); !sent) {
    log::warn(kTarget, "Failed to send notification to pelda: {}, dropping", sent.error());
    log::debug(kTarget, "No pelda available, notification dropped");
    co_return;
  }
  log::info(kTarget, "Notification handed to pelda sink: {}",
            services::pelda_ipc::state_name(*state));
}

}  // namespace desktop::notifications
