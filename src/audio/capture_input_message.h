// The overlay message for a capture-input event, apart from the controller so that the audio
// worker can build it without including the controller. Defined in capture_controller.cpp,
// beside the other overlay messages.
#pragma once

#include <optional>
#include <string_view>

#include "audio/capture_state.h"
#include "services/event_bus/app_event.h"
#include "services/pelda_ipc/pelda_state.h"

namespace desktop::audio {

// What the overlay should show for a capture-input event of a worker in `worker_mode`, given the
// capture as the worker read it and the overlay's current state.
std::optional<services::pelda_ipc::PeldaStateUpdate> capture_input_pelda_message(
    const services::event_bus::AppEvent& event, std::string_view worker_mode,
    const CaptureStateSnapshot& view, std::optional<services::pelda_ipc::PeldaState> current);

}  // namespace desktop::audio
