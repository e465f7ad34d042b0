// The client of the speech service's streaming protocol: listen sessions on "v1/listen"
// (Nova-3, two-channel notes) and "v2/listen" (Flux, chat and voice) below a base address, with
// an optional bearer token. A session streams the byte chunks of its audio source and yields the
// service's results one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace desktop::platform {

// 16-bit little-endian PCM, one chunk per binary message.
using SpeechChunk = std::vector<std::uint8_t>;
using SpeechAudioSource = runtime::Receiver<SpeechChunk>;

struct NovaSession {
  std::string model = "nova-3";
  std::string language = "en-US";
  bool punctuate = true;
  bool multichannel = true;
  std::string encoding = "linear16";
  std::uint32_t sample_rate = 16000;
  std::uint32_t channels = 2;
  std::uint32_t endpointing_ms = 300;
  bool interim_results = false;
  bool keep_alive = true;  // a KeepAlive message whenever nothing was sent for a while
};

struct FluxSession {
  std::string model = "flux-general-en";
  std::string encoding = "linear16";
  std::uint32_t sample_rate = 16000;
};

// The listen path and the query, in the protocol's order.
std::string_view listen_path(const NovaSession&);  // "v1/listen"
std::string_view listen_path(const FluxSession&);  // "v2/listen"
std::string listen_query(const NovaSession& s);
std::string listen_query(const FluxSession& s);

// Flux messages, parsed.
enum class FluxTurnEvent : std::uint8_t {
  StartOfTurn,
  EndOfTurn,
  EagerEndOfTurn,
  TurnResumed,
  Update,
  Unknown,
};

struct FluxWord {
  std::string word;
  double confidence = 0.0;
  bool operator==(const FluxWord&) const = default;
};

struct FluxConnected {
  std::string request_id;
  std::uint64_t sequence_id = 0;
  bool operator==(const FluxConnected&) const = default;
};
struct FluxTurnInfo {
  std::string request_id;
  std::uint64_t sequence_id = 0;
  FluxTurnEvent event = FluxTurnEvent::Unknown;
  std::string event_name;  // as received, for unknown events
  std::uint32_t turn_index = 0;
  double audio_window_start = 0.0;
  double audio_window_end = 0.0;
  std::string transcript;
  std::vector<FluxWord> words;
  double end_of_turn_confidence = 0.0;
  bool operator==(const FluxTurnInfo&) const = default;
};
struct FluxConfigureSuccess {
  std::string request_id;
  std::uint64_t sequence_id = 0;
  bool operator==(const FluxConfigureSuccess&) const = default;
};
struct FluxConfigureFailure {
  std::string request_id;
  std::uint64_t sequence_id = 0;
  bool operator==(const FluxConfigureFailure&) const = default;
};
struct FluxFatalError {  // wire type "Error"
  std::uint64_t sequence_id = 0;
  std::string code;
  std::string description;
  bool operator==(const FluxFatalError&) const = default;
};
struct FluxOther {
  std::string type;  // the wire "type", empty when it had none
  std::string json;  // the whole message
  bool operator==(const FluxOther&) const = default;
};

using FluxMessage = std::variant<FluxConnected, FluxTurnInfo, FluxConfigureSuccess,
                                 FluxConfigureFailure, FluxFatalError, FluxOther>;

// One Flux text message; text that is not a JSON object, or lacks what its type needs, is other.
FluxMessage parse_flux_message(std::string_view text);
// A debug rendering of the kind and its fields.
std::string debug_text(const FluxMessage& message);
std::string debug_text(const FluxWord& word);

// A Nova message as the service sent it (JSON text); the handler reads it.
struct NovaMessage {
  std::string json;
  bool operator==(const NovaMessage&) const = default;
};

struct SpeechError {
  std::string debug;  // never carries the token
  bool operator==(const SpeechError&) const = default;
};

using SpeechItem = std::variant<NovaMessage, FluxMessage, SpeechError>;

// One open listen session. The audio source is streamed on its own; next() reads results.
class SpeechConnection {
 public:
  virtual ~SpeechConnection() = default;
  // The upgrade response's request id, lower-case hyphenated; none when it had no header.
  virtual std::optional<std::string> request_id() const = 0;
  // The next result or error; nothing once the server has ended the stream.
  virtual boost::asio::awaitable<std::optional<SpeechItem>> next() = 0;
};

using SpeechOpen = Result<std::unique_ptr<SpeechConnection>, SpeechError>;

class SpeechClient {
 public:
  virtual ~SpeechClient() = default;
  virtual boost::asio::awaitable<SpeechOpen> open(const NovaSession& session,
                                                  SpeechAudioSource audio) = 0;
  virtual boost::asio::awaitable<SpeechOpen> open(const FluxSession& session,
                                                  SpeechAudioSource audio) = 0;
};

class SpeechClientBuilder {
 public:
  virtual ~SpeechClientBuilder() = default;
  // A client for the base address, with a bearer token when one is given; or why the address
  // cannot be used.
  virtual Result<std::shared_ptr<SpeechClient>> build(std::string_view base_url,
                                                      std::optional<std::string> token) = 0;
};

// Until the streaming back end is there: builds clients whose every open fails.
std::shared_ptr<SpeechClientBuilder> make_unbuilt_speech_client_builder();

}  // namespace desktop::platform
