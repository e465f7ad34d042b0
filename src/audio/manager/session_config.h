// What a capture session derives from its mode and token before it starts: the speech
// connection's settings and whether only the microphone is captured.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/transcription/transcription_service.h"

namespace desktop::audio::manager {

// Only mode "chat" (exactly) captures the microphone alone.
bool is_mic_only(std::string_view mode);

// The token without one leading "Bearer " (case-sensitive); any other text whole.
std::string strip_bearer(std::string token);

// "ws://" becomes "http://", then "wss://" becomes "https://", everywhere in the text.
std::string speech_http_base(std::string_view ws_base);

// The speech settings of a session in `mode`: the notes path for "notes" and "test", the chat
// path for every other mode; the model Notes for "notes", Voice for "voice", Chat otherwise.
services::transcription::TranscriptionConfig make_transcription_config(
    std::string_view mode, std::string_view ws_base, std::optional<std::string> token);

}  // namespace desktop::audio::manager
