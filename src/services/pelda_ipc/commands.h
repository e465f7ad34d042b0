// The web application's command that puts the overlay into a state of its choosing, within the
// rule that protects the state of a notes capture.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <boost/asio/awaitable.hpp>
#include "runtime/result.h"
#include "runtime/strict_json.h"
#include "services/pelda_ipc/pelda_state.h"

namespace desktop::records {
class CaptureState;
}  // namespace desktop::records

namespace desktop::services::pelda_ipc {

class PeldaCoreHolder;

// One of the twelve wire names, byte for byte; else "Unknown pelda state: {}".
Result<PeldaState> parse_pelda_state(std::string_view name);
// No value or null: the empty payload. Else "Invalid pelda payload: {}" with the reader's reason.
Result<PeldaStatePayload> read_state_payload(
    const std::optional<runtime::strict_json::Value>& payload);
// What the payload's reader looks at, for reading it out of a larger text.
runtime::strict_json::Keep state_payload_keep();
// True when the update is rejected: the idle crescent while a notes capture is owned. Without an
// owned notes capture, strips captureMode and splitButtons.
bool filter_frontend_state(PeldaState state, PeldaStatePayload& payload,
                           records::CaptureState& capture_state);

// Success when sent or skipped; the error text of an unknown state, an invalid payload or a
// failed send.
boost::asio::awaitable<Status> pelda_send_state(
    std::shared_ptr<PeldaCoreHolder> holder, std::shared_ptr<records::CaptureState> capture_state,
    std::string state, std::optional<runtime::strict_json::Value> payload);

}  // namespace desktop::services::pelda_ipc
