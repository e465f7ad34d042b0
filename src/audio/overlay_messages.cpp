/*
 * Builds overlay updates, each a state paired with a payload, for the start, the pause and the
 * input warnings of a capture. The builders share one helper for the common payload fields. An
 * event from the audio worker becomes either a warning or, once the input is back, the state
 * derived from the capture snapshot; nullopt means the event calls for no update.
 */
#include "audio/overlay_messages.h"

#include <utility>
#include <variant>

using desktop::records::CaptureSnapshot;
using desktop::records::CaptureStateSnapshot;

namespace desktop::audio {

namespace pelda = services::pelda_ipc;

namespace {

constexpr const char* kIntroTitle = "It's always good to mention that you're capturing notes.";
constexpr const char* kIntroSubtitle = "Agorix never records audio.";
constexpr const char* kMutedTitle = "Your microphone is muted";
constexpr const char* kMutedSubtitle = "Unmute it in Windows to keep going.";

pelda::PeldaStatePayload in_meeting_payload(std::string capture_mode,
                                            const std::optional<std::string>& meeting_id) {
  pelda::PeldaStatePayload payload;
  payload.expanded_kind = std::string("inMeeting");
  payload.capture_mode = std::move(capture_mode);
  payload.meeting_id = meeting_id;
  return payload;
}

}  // namespace

pelda::PeldaStateUpdate build_capture_start_pelda_message(
    bool skip_intro_panel, const std::optional<std::string>& meeting_id) {
  auto payload = in_meeting_payload("capturing", meeting_id);
  // The title and subtitle are filled in only for the intro panel, so this return comes before
  // them.
  if (skip_intro_panel) return {pelda::PeldaState::ExpandedInMeeting, std::move(payload)};
  payload.title = std::string(kIntroTitle);
  payload.subtitle = std::string(kIntroSubtitle);
  return {pelda::PeldaState::PanelCaptureIntro, std::move(payload)};
}

pelda::PeldaStateUpdate build_in_meeting_pelda_message(
    std::string title, std::string subtitle, const std::optional<std::string>& meeting_id) {
  auto payload = in_meeting_payload("capturing", meeting_id);
  payload.title = std::move(title);
  payload.subtitle = std::move(subtitle);
  return {pelda::PeldaState::PanelCaptureWarning, std::move(payload)};
}

pelda::PeldaStateUpdate build_muted_pelda_message(const std::optional<std::string>& meeting_id) {
  return build_in_meeting_pelda_message(kMutedTitle, kMutedSubtitle, meeting_id);
}

pelda::PeldaStateUpdate build_paused_pelda_message(const std::optional<std::string>& meeting_id) {
  return {pelda::PeldaState::ExpandedInMeeting, in_meeting_payload("paused", meeting_id)};
}

std::optional<pelda::PeldaStateUpdate> capture_input_pelda_message(
    const records::AppEvent& event, std::string_view worker_mode, const CaptureStateSnapshot& view,
    std::optional<pelda::PeldaState> current) {
  using pelda::PeldaState;
  if (worker_mode != "notes") return std::nullopt;

  // Stays empty for events other than silence and mute, which fall through to the recovery checks
  // below.
  std::optional<std::pair<const char*, const char*>> warning;
  if (const auto* silent = std::get_if<records::CaptureInputSilent>(&event)) {
    warning = silent->kind == records::SilenceKind::ExactZero
                  ? std::pair{"No sound from your microphone", "Your mic may be muted or blocked."}
                  : std::pair{"Your microphone is silent", "On Bluetooth? Try another mic."};
  } else if (std::holds_alternative<records::CaptureInputMuted>(event)) {
    warning = std::pair{kMutedTitle, kMutedSubtitle};
  }
  if (warning) {
    // A warning may replace the intro, the in-meeting view or an earlier warning, so a mute
    // reported after silence swaps the texts. Any other known state drops the event, while an
    // empty `current` lets the warning through.
    if (current && *current != PeldaState::PanelCaptureIntro &&
        *current != PeldaState::ExpandedInMeeting && *current != PeldaState::PanelCaptureWarning)
      return std::nullopt;
    return build_in_meeting_pelda_message(warning->first, warning->second, view.meeting_id);
  }

  if (!std::holds_alternative<records::CaptureInputRecovered>(event) &&
      !std::holds_alternative<records::CaptureInputUnmuted>(event))
    return std::nullopt;
  // Recovery acts only while the warning is still showing. An empty `current` compares unequal to
  // it, so here, unlike for warnings, an unknown overlay state yields nothing. The meeting id
  // check also makes the dereference below valid.
  if (current != PeldaState::PanelCaptureWarning || !view.is_capturing || !view.meeting_id)
    return std::nullopt;
  // The entry check covered the worker's mode, not the snapshot's, and the two can differ: a
  // "notes" worker whose view holds another mode gets the idle state instead of a capturing one.
  return pelda::pelda_state_from_capture(view.mode == "notes"
                                             ? CaptureSnapshot::capturing(*view.meeting_id)
                                             : CaptureSnapshot::idle());
}

}  // namespace desktop::audio
