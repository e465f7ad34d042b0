// The loopback stand-in for the speech service's listen protocol, over ws or wss on 127.0.0.1.
// Any path ending in "/v1/listen" (notes results) or "/v2/listen" (turn messages) is upgraded.
// Each connection follows a script queued in advance (results, faults, how it ends) and is
// recorded: the upgrade's target and headers, and every message it received. Tests can also
// push messages into, close or drop a live connection. Runs in-process (tests) or as the program
// `fake_speech_server PORT`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/speech_recogniser.h"

namespace desktop::fakes {

// One result: a notes "Results" message, or a turn's "TurnInfo" message.
struct SpeechResult {
  std::string transcript{};
  std::uint32_t channel = 0;  // notes: "channel_index" [channel, 2]
  double start = 0.0;         // seconds from the connection's first audio
  double duration = 1.0;
  bool is_final = true;
  bool speech_final = true;
  double confidence = 0.98;
  bool speech_started = false;      // notes: a "SpeechStarted" goes before it
  bool utterance_end = false;       // notes: an "UtteranceEnd" follows it
  std::string event = "EndOfTurn";  // turns: the "event"
  std::uint32_t turn_index = 0;     // turns
  std::size_t after_audio = 0;      // sent once this many audio messages arrived
  std::vector<HeardWord> words{};   // timed words; empty: the transcript's, spread evenly
};

// How one connection ends, unless the client ends it first.
struct SpeechEnding {
  enum class Kind { close, drop, error };
  Kind kind = Kind::close;
  std::size_t after_messages = 0;  // once this many messages (audio or text) arrived
  std::uint16_t code = 1000;       // close (and after an error)
  std::string reason{};
  std::string error_code{};  // turns: the "Error" message sent before the close
  std::string error_description{};
};

struct SpeechScript {
  std::vector<SpeechResult> results{};
  // The upgrade: refused with this status (and a "dg-error" header when `dg_error` is set).
  int refuse_status = 0;
  std::string dg_error{};
  enum class RequestId { uuid, absent, malformed };
  RequestId request_id = RequestId::uuid;
  bool stall_upgrade = false;  // read the request, never answer it
  bool stop_reading = false;   // after the upgrade, read nothing more
  bool mute = false;           // takes audio and answers nothing, not even the end of the audio
  std::chrono::milliseconds result_delay{0};  // waited before each result
  std::optional<SpeechEnding> ending{};
};

struct SpeechMessage {
  bool binary = false;
  std::string data;
  bool operator==(const SpeechMessage&) const = default;
};

struct SpeechConnectionRecord {
  std::string target;  // as requested, query included
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string request_id;                                    // as sent, empty when none
  bool upgraded = false;
  std::vector<SpeechMessage> messages;        // in arrival order
  std::optional<std::uint16_t> client_close;  // the client's close code, once it closed
  bool ended = false;                         // the connection is gone
  std::vector<SpeechResult> recognised;       // recognising mode: the finals it answered

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> audio() const;  // the binary messages
  std::vector<std::string> texts() const;  // the text messages
};

class FakeSpeechServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_pem;  // with tls: the server's chain and key
    std::string key_pem;
    std::chrono::milliseconds silence_timeout{10'000};  // notes: closes 1011 "NET-0001"
    // With no script queued: a final result every this many audio messages (0: none).
    std::size_t result_every = 0;
    // Non-empty: notes connections recognise these in each channel of their audio (16-bit
    // interleaved, "channels" from the query) and answer with interim and final results, then
    // "UtteranceEnd", for every one found.
    std::vector<KnownUtterance> recognise{};
    // Notes and turn connections also hear any other speech (pocketsphinx): interim results as
    // it goes on, a final once it pauses, on its channel with its times. A final that a known
    // utterance's match overlaps gives way to the match.
    bool hear_speech = false;
  };

  FakeSpeechServer();
  explicit FakeSpeechServer(Options options);
  ~FakeSpeechServer();
  FakeSpeechServer(const FakeSpeechServer&) = delete;
  FakeSpeechServer& operator=(const FakeSpeechServer&) = delete;

  // Listens on 127.0.0.1; port 0 picks a free port. False when the port cannot be bound.
  bool start(int port = 0);
  void stop();
  int port() const;
  // "ws://127.0.0.1:PORT" or "wss://…", followed by `path`.
  std::string base_url(std::string_view path = "/") const;

  // The next connection follows `script`; queued scripts go in order, then every connection
  // gets the default (accepted, a request id, no results).
  void script(SpeechScript script);

  // Live control of connection `index` (the order of arrival; -1 the latest).
  void send_text(std::string text, int index = -1);
  void close(std::uint16_t code, std::string reason, int index = -1);
  void drop(int index = -1);
  // From now on the connection takes audio and answers nothing, as a mute script's does.
  void mute(int index = -1);

  std::vector<SpeechConnectionRecord> connections() const;
  // Waits until `ready` holds for the records.
  bool wait(const std::function<bool(const std::vector<SpeechConnectionRecord>&)>& ready,
            std::chrono::milliseconds timeout) const;
  // Waits until connection `index` (counted from 0) exists and has received `messages`.
  bool wait_for_messages(std::size_t index, std::size_t messages,
                         std::chrono::milliseconds timeout) const;

  // The messages the fake builds, for tests that compare.
  static std::string nova_result(const SpeechResult& r, std::string_view request_id,
                                 bool from_finalize = false);
  static std::string flux_turn(const SpeechResult& r, std::string_view request_id,
                               std::uint64_t sequence_id, std::string_view event);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::fakes
