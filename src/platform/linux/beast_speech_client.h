// The speech client over WebSocket (plain or TLS), the one place that includes the WebSocket
// library. Sessions open within 10 s on the given clock, stream the audio source as binary
// messages (with a keep-alive text message after 4 s of silence when the session asks for it)
// and end with the protocol's CloseStream message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/speech_client.h"

namespace desktop::platform::linux {

inline constexpr std::chrono::seconds SPEECH_OPEN_TIMEOUT{10};
inline constexpr std::chrono::seconds SPEECH_KEEP_ALIVE_INTERVAL{4};

// Whom a wss connection trusts: the system's certificate store, or only the given PEM
// certificates (tests hand in their own authority).
struct SpeechTrust {
  std::optional<std::string> ca_pem;
};

// The request id of an upgrade answer's header: a UUID in its lower-case hyphenated form, or
// none when the value is not a UUID.
std::optional<std::string> parse_speech_request_id(std::string_view header);

std::shared_ptr<SpeechClientBuilder> make_beast_speech_client_builder(
    std::shared_ptr<runtime::Clock> clock, SpeechTrust trust = {});

}  // namespace desktop::platform::linux
