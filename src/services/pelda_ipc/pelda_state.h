// The companion overlay's visual states and the display fields that go with a state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::records {
struct CaptureSnapshot;
}  // namespace desktop::records

namespace desktop::services::pelda_ipc {

enum class PeldaState {
  CrescentIdle,
  CrescentHover,
  ExpandedReady,
  PanelCaptureIntro,
  ExpandedInMeeting,
  PanelConfirmEndCapture,
  PanelDetectedInstantMeeting,
  PanelDetectedMatchedEngagement,
  PanelScheduledEngagementStart,
  PanelScheduledBackToBack,
  PanelNobodyCapturing,
  PanelCaptureWarning,
};

// "CrescentIdle": the name log lines print.
std::string_view state_name(PeldaState state);
// "crescentIdle": the name on the pipe and in the web application's commands.
std::string_view wire_name(PeldaState state);
std::optional<PeldaState> state_from_wire_name(std::string_view name);

struct SplitButtons {
  std::optional<std::string> top_icon;
  std::optional<std::string> top_tooltip_text;
  std::optional<bool> top_disabled;
  std::optional<std::string> bottom_icon;
  std::optional<std::string> bottom_tooltip_text;
  std::optional<bool> bottom_disabled;

  bool operator==(const SplitButtons&) const = default;
};

struct PeldaAttendee {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> profile_image_url;

  bool operator==(const PeldaAttendee&) const = default;
};

// Every field optional; an absent field is left out of the message entirely.
struct PeldaStatePayload {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> start_time;
  std::optional<std::vector<PeldaAttendee>> attendees;
  std::optional<std::string> expanded_kind;
  std::optional<std::string> capture_mode;
  std::optional<SplitButtons> split_buttons;
  std::optional<std::string> meeting_id;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> primary_button_icon;
  std::optional<std::string> primary_button_tooltip;
  std::optional<std::string> current_meeting_title;
  std::optional<std::string> next_meeting_title;
  std::optional<std::string> next_start_time;
  std::optional<std::string> next_meeting_id;
  std::optional<std::string> next_calendar_event_id;

  bool operator==(const PeldaStatePayload&) const = default;
};

struct PeldaStateUpdate {
  PeldaState state = PeldaState::CrescentIdle;
  PeldaStatePayload payload;

  bool operator==(const PeldaStateUpdate&) const = default;
};

// Idle: CrescentIdle with an empty payload; Capturing and Paused: ExpandedInMeeting "inMeeting"
// with captureMode "capturing" or "paused" and the meeting id.
PeldaStateUpdate pelda_state_from_capture(const records::CaptureSnapshot& snapshot);

}  // namespace desktop::services::pelda_ipc
