/*
 * Builds the paths and query strings of the two kinds of listen session, and turns Flux JSON text
 * into typed messages and those into debug text. Parsing never throws on malformed text: the small
 * field readers fall back to empty or zero values, and text that is no JSON object or has an
 * unknown type is kept whole as FluxOther. The client made at the end opens no connection; its
 * builder succeeds and each open answers with an error.
 */
#include "platform/speech_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/debug_text.h"

namespace desktop::platform {

namespace {

using nlohmann::json;

std::string_view bool_text(bool b) {
  return b ? "true" : "false";
}

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// from a field sent empty.
std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Accepts only non-negative integers: 7 gives 7, while -1, 7.0 and "7" all give 0. The sign is
// checked before the conversion because a negative value would wrap to a huge one.
std::uint64_t unsigned_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

// The match is exact and case-sensitive. A name not listed becomes Unknown, and turn_info keeps
// the received text beside it.
FluxTurnEvent turn_event(std::string_view name) {
  if (name == "StartOfTurn") return FluxTurnEvent::StartOfTurn;
  if (name == "EndOfTurn") return FluxTurnEvent::EndOfTurn;
  if (name == "EagerEndOfTurn") return FluxTurnEvent::EagerEndOfTurn;
  if (name == "TurnResumed") return FluxTurnEvent::TurnResumed;
  if (name == "Update") return FluxTurnEvent::Update;
  return FluxTurnEvent::Unknown;
}

// Entries that are not objects are skipped and the rest keep their order, so the result can be
// shorter than the array. A missing or non-array "words" gives an empty list.
std::vector<FluxWord> words_of(const json& j) {
  std::vector<FluxWord> words;
  auto it = j.find("words");
  if (it == j.end() || !it->is_array()) return words;
  for (const auto& w : *it) {
    if (w.is_object()) words.push_back({text_of(w, "word"), number_of(w, "confidence")});
  }
  return words;
}

FluxTurnInfo turn_info(const json& j) {
  FluxTurnInfo t;
  t.request_id = text_of(j, "request_id");
  t.sequence_id = unsigned_of(j, "sequence_id");
  // The name is stored first because the enum value is derived from it.
  t.event_name = text_of(j, "event");
  t.event = turn_event(t.event_name);
  t.turn_index = static_cast<std::uint32_t>(unsigned_of(j, "turn_index"));
  t.audio_window_start = number_of(j, "audio_window_start");
  t.audio_window_end = number_of(j, "audio_window_end");
  t.transcript = text_of(j, "transcript");
  t.words = words_of(j);
  t.end_of_turn_confidence = number_of(j, "end_of_turn_confidence");
  return t;
}

}  // namespace

std::string_view listen_path(const NovaSession&) {
  return "v1/listen";
}
std::string_view listen_path(const FluxSession&) {
  return "v2/listen";
}

// With the defaults this gives
// model=nova-3&language=en-US&punctuate=true&multichannel=true&encoding=linear16&sample_rate=16000&channels=2&endpointing=300&interim_results=false.
// There is no leading question mark, and keep_alive is left out of the query.
std::string listen_query(const NovaSession& s) {
  return fmt::format(
      "model={}&language={}&punctuate={}&multichannel={}&encoding={}&sample_rate={}&channels={}"
      "&endpointing={}&interim_results={}",
      s.model, s.language, bool_text(s.punctuate), bool_text(s.multichannel), s.encoding,
      s.sample_rate, s.channels, s.endpointing_ms, bool_text(s.interim_results));
}

std::string listen_query(const FluxSession& s) {
  return fmt::format("model={}&encoding={}&sample_rate={}", s.model, s.encoding, s.sample_rate);
}

FluxMessage parse_flux_message(std::string_view text) {
  // The false argument turns exceptions off: bad JSON comes back as a discarded value, which fails
  // the object test below just as an array or a number does.
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object()) return FluxOther{"", std::string(text)};
  auto type = text_of(j, "type");
  if (type == "Connected")
    return FluxConnected{text_of(j, "request_id"), unsigned_of(j, "sequence_id")};
  if (type == "TurnInfo") return turn_info(j);
  if (type == "ConfigureSuccess")
    return FluxConfigureSuccess{text_of(j, "request_id"), unsigned_of(j, "sequence_id")};
  if (type == "ConfigureFailure")
    return FluxConfigureFailure{text_of(j, "request_id"), unsigned_of(j, "sequence_id")};
  // The braces fill the members in declaration order, and this struct has sequence_id first,
  // unlike the other messages that carry one.
  if (type == "Error")
    return FluxFatalError{unsigned_of(j, "sequence_id"), text_of(j, "code"),
                          text_of(j, "description")};
  // A type that is absent or not a string also ends here, with an empty type; the full text is
  // kept so nothing received is lost.
  return FluxOther{type, std::string(text)};
}

std::string debug_text(const FluxWord& w) {
  return runtime::DebugStruct("FluxWord")
      .field("word", w.word)
      .field("confidence", w.confidence)
      .finish();
}

std::string debug_text(const FluxMessage& message) {
  using runtime::DebugStruct;
  // One overload for each alternative of FluxMessage. std::visit needs them all, so adding an
  // alternative without an overload here stops the build.
  struct Render {
    std::string operator()(const FluxConnected& m) const {
      return DebugStruct("Connected")
          .field("request_id", m.request_id)
          .field("sequence_id", m.sequence_id)
          .finish();
    }
    std::string operator()(const FluxTurnInfo& m) const {
      return DebugStruct("TurnInfo")
          .field("request_id", m.request_id)
          .field("sequence_id", m.sequence_id)
          .field("event", m.event_name)
          .field("turn_index", m.turn_index)
          .field("audio_window_start", m.audio_window_start)
          .field("audio_window_end", m.audio_window_end)
          .field("transcript", m.transcript)
          .field("words", m.words)
          .field("end_of_turn_confidence", m.end_of_turn_confidence)
          .finish();
    }
    std::string operator()(const FluxConfigureSuccess& m) const {
      return DebugStruct("ConfigureSuccess")
          .field("request_id", m.request_id)
          .field("sequence_id", m.sequence_id)
          .finish();
    }
    std::string operator()(const FluxConfigureFailure& m) const {
      return DebugStruct("ConfigureFailure")
          .field("request_id", m.request_id)
          .field("sequence_id", m.sequence_id)
          .finish();
    }
    // The label is FatalError, after the struct, though the wire type is "Error".
    std::string operator()(const FluxFatalError& m) const {
      return DebugStruct("FatalError")
          .field("sequence_id", m.sequence_id)
          .field("code", m.code)
          .field("description", m.description)
          .finish();
    }
    std::string operator()(const FluxOther& m) const {
      return DebugStruct("Other").field("type", m.type).field("json", m.json).finish();
    }
  };
  return std::visit(Render{}, message);
}

namespace {

class UnbuiltSpeechClient final : public SpeechClient {
 public:
  boost::asio::awaitable<SpeechOpen> open(const NovaSession&, SpeechAudioSource) override {
    // co_return makes this a coroutine, so the error arrives when the caller awaits the result,
    // not at the call itself.
    co_return unbuilt();
  }
  boost::asio::awaitable<SpeechOpen> open(const FluxSession&, SpeechAudioSource) override {
    co_return unbuilt();
  }

 private:
  // Shared by both overloads, so a Nova and a Flux session fail with the same text.
  static Err<SpeechError> unbuilt() {
    return Err(SpeechError{"the speech connection is not built yet"});
  }
};

class UnbuiltSpeechClientBuilder final : public SpeechClientBuilder {
 public:
  // Neither the address nor the token is looked at, so build succeeds with any input and failure
  // first shows at open.
  Result<std::shared_ptr<SpeechClient>> build(std::string_view,
                                              std::optional<std::string>) override {
    return std::shared_ptr<SpeechClient>(std::make_shared<UnbuiltSpeechClient>());
  }
};

}  // namespace

std::shared_ptr<SpeechClientBuilder> make_unbuilt_speech_client_builder() {
  return std::make_shared<UnbuiltSpeechClientBuilder>();
}

}  // namespace desktop::platform
