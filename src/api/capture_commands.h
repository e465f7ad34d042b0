// Bodies of the web application's capture commands. Each takes the services and the parsed
// arguments and answers JSON (null when there is nothing to answer) or the error text the page
// receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/capture_controller.h"
#include "runtime/result.h"

namespace desktop::api {

using CommandResult = Result<nlohmann::json>;

boost::asio::awaitable<CommandResult> start_mixed_capture(
    audio::CaptureController& controller, audio::TokenProviderFactory token_provider_factory,
    std::optional<std::string> meeting_id, std::optional<std::string> mode,
    std::optional<bool> skip_intro_panel);

boost::asio::awaitable<CommandResult> stop_mixed_capture(audio::CaptureController& controller,
                                                         std::optional<bool> is_pause);

CommandResult set_transcriber_role(audio::CaptureController& controller, bool is_transcriber);

// {"is_capturing": bool, "meeting_id": string or null, "mode": string or null}
nlohmann::json get_capture_state(const audio::CaptureController& controller);

// {"transcript": {"segments": [...]}}
boost::asio::awaitable<CommandResult> get_transcript_segments(audio::CaptureController& controller,
                                                              std::uint32_t count);

// `user_scope` is the shared write-scope flag (TranscriptWriteScope): true for "user", false for
// "workspace".
CommandResult set_transcript_write_scope(std::atomic<bool>& user_scope, const std::string& scope);

}  // namespace desktop::api
