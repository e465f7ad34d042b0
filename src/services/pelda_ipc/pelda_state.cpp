/*
 * Translates overlay states to their log and wire names and back, and derives a state from a
 * capture snapshot. One constant table serves both directions: a state finds its names by index, a
 * wire name finds its state by a scan. Nothing here changes shared data, so the functions can be
 * called in any order.
 */
#include "services/pelda_ipc/pelda_state.h"

#include <array>
#include <utility>

#include "records/capture_state.h"

namespace desktop::services::pelda_ipc {

namespace {

struct Names {
  PeldaState state;
  std::string_view name;
  std::string_view wire;
};

// Rows must stand in the enum's declaration order, because state_name and wire_name use the enum
// value as the index: CrescentHover is 1 and so reads the second row. A state added to the enum
// needs its row at the same position.
constexpr std::array<Names, 12> kNames{{
    {PeldaState::CrescentIdle, "CrescentIdle", "crescentIdle"},
    {PeldaState::CrescentHover, "CrescentHover", "crescentHover"},
    {PeldaState::ExpandedReady, "ExpandedReady", "expandedReady"},
    {PeldaState::PanelCaptureIntro, "PanelCaptureIntro", "panelCaptureIntro"},
    {PeldaState::ExpandedInMeeting, "ExpandedInMeeting", "expandedInMeeting"},
    {PeldaState::PanelConfirmEndCapture, "PanelConfirmEndCapture", "panelConfirmEndCapture"},
    {PeldaState::PanelDetectedInstantMeeting, "PanelDetectedInstantMeeting",
     "panelDetectedInstantMeeting"},
    {PeldaState::PanelDetectedMatchedEngagement, "PanelDetectedMatchedEngagement",
     "panelDetectedMatchedEngagement"},
    {PeldaState::PanelScheduledEngagementStart, "PanelScheduledEngagementStart",
     "panelScheduledEngagementStart"},
    {PeldaState::PanelScheduledBackToBack, "PanelScheduledBackToBack", "panelScheduledBackToBack"},
    {PeldaState::PanelNobodyCapturing, "PanelNobodyCapturing", "panelNobodyCapturing"},
    {PeldaState::PanelCaptureWarning, "PanelCaptureWarning", "panelCaptureWarning"},
}};

}  // namespace

std::string_view state_name(PeldaState state) {
  return kNames[static_cast<std::size_t>(state)].name;
}

std::string_view wire_name(PeldaState state) {
  return kNames[static_cast<std::size_t>(state)].wire;
}

std::optional<PeldaState> state_from_wire_name(std::string_view name) {
  // The match is exact and case-sensitive: "expandedReady" gives ExpandedReady, while
  // "ExpandedReady" gives nullopt.
  for (const auto& entry : kNames)
    if (entry.wire == name) return entry.state;
  return std::nullopt;
}

PeldaStateUpdate pelda_state_from_capture(const records::CaptureSnapshot& snapshot) {
  using Kind = records::CaptureSnapshot::Kind;
  if (snapshot.kind == Kind::Idle) return {PeldaState::CrescentIdle, {}};
  PeldaStatePayload payload;
  payload.expanded_kind = "inMeeting";
  // Idle has returned above, so a kind other than Capturing is sent as "paused".
  payload.capture_mode = snapshot.kind == Kind::Capturing ? "capturing" : "paused";
  payload.meeting_id = snapshot.meeting_id;
  return {PeldaState::ExpandedInMeeting, std::move(payload)};
}

}  // namespace desktop::services::pelda_ipc
