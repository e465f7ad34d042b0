// Commands of the web application that belong to the shell itself. The dispatcher extracts the
// arguments and sends the answers; these are the bodies.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "keepawake_utils/keepawake_utils.h"
#include "runtime/result.h"
#include "services/audio_permissions/audio_permissions.h"

namespace desktop::api {

// The page supplies the reason; longer texts are cut to this many bytes.
inline constexpr std::size_t kMaxBlankScreenReason = 200;

// The text as it may go into one log line: quotes, backslashes and control characters escaped
// as record fields are (\n, \u{1b}), cut at a character boundary after `max_bytes` bytes, a
// cut marked with "…".
std::string sanitize_log_text(std::string_view text, std::size_t max_bytes);

// Writes "blank-screen reason={} url={}" at error level, the address redacted. The dispatcher
// answers null.
void report_blank_screen(std::string_view reason, std::string_view url);

// Opens the quit confirmation without waiting for the answer. The dispatcher answers null.
void request_quit(const std::function<void()>& show_quit_confirmation);

// The microphone verdict in its JSON form ({"type": "AllGranted"} ...); the listing of the
// consent store runs after the check and does not change the answer.
nlohmann::json check_audio_permissions(
    services::audio_permissions::AudioPermissionChecker& checker);

// Sets the keep-awake assertion from the page; an error text goes back to the page.
Status toggle_update_keepawake_state(keepawake_utils::KeepAwakeState& state, bool display,
                                     bool idle, bool sleep);

}  // namespace desktop::api
