// Meeting notifications of the web application, shown as panels of the companion overlay: a
// meeting about to start, a call detected on the microphone, the hand-over between two meetings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "services/pelda_ipc/pelda_state.h"

namespace desktop::records {
class CaptureState;
}  // namespace desktop::records
namespace desktop::services::pelda_ipc {
class PeldaSink;
}

namespace desktop::notifications {

using services::pelda_ipc::PeldaAttendee;
using services::pelda_ipc::PeldaState;
using services::pelda_ipc::PeldaStatePayload;
using services::pelda_ipc::SplitButtons;

// The panel a notification kind maps to; none for other kinds.
std::optional<PeldaState> notification_pelda_state(const nlohmann::json& notification);
PeldaStatePayload notification_state_payload(const nlohmann::json& notification, PeldaState state);
// One attendee per element when "attendees" is an array; none otherwise.
std::optional<std::vector<PeldaAttendee>> notification_attendees(
    const nlohmann::json& notification);
SplitButtons back_to_back_split_buttons();

// Hands the notification's panel to the overlay when it fits the running capture; whatever
// happens is only logged. `auto_dismiss_seconds` is read and has no effect.
boost::asio::awaitable<void> show_notification_window(
    std::shared_ptr<records::CaptureState> capture_state,
    std::shared_ptr<services::pelda_ipc::PeldaSink> sink, nlohmann::json notification,
    std::optional<std::uint64_t> auto_dismiss_seconds);

}  // namespace desktop::notifications
