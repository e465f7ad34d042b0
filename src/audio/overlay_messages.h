// The overlay's messages for a capture: its start (intro or straight in), the in-meeting
// warnings, the pause, and what a capture-input event of the audio worker should show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/capture_state.h"
#include "records/app_event.h"
#include "services/pelda_ipc/pelda_state.h"

namespace desktop::audio {

// ExpandedInMeeting when the intro is skipped, otherwise PanelCaptureIntro with its two texts.
services::pelda_ipc::PeldaStateUpdate build_capture_start_pelda_message(
    bool skip_intro_panel, const std::optional<std::string>& meeting_id);
// The in-meeting capture warning with these texts.
services::pelda_ipc::PeldaStateUpdate build_in_meeting_pelda_message(
    std::string title, std::string subtitle, const std::optional<std::string>& meeting_id);
// The warning of a microphone muted in the operating system.
services::pelda_ipc::PeldaStateUpdate build_muted_pelda_message(
    const std::optional<std::string>& meeting_id);
// ExpandedInMeeting, paused.
services::pelda_ipc::PeldaStateUpdate build_paused_pelda_message(
    const std::optional<std::string>& meeting_id);

// What the overlay should show for a capture-input event of a worker in `worker_mode`, given the
// capture as the worker read it and the overlay's current state.
std::optional<services::pelda_ipc::PeldaStateUpdate> capture_input_pelda_message(
    const records::AppEvent& event, std::string_view worker_mode,
    const records::CaptureStateSnapshot& view,
    std::optional<services::pelda_ipc::PeldaState> current);

}  // namespace desktop::audio
