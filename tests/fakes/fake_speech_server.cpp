#include "fakes/fake_speech_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace desktop::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Awaited calls return their error code as the first part of a tuple instead of throwing, hence
// the `auto [ec, ...]` bindings.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so each char goes through unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string random_uuid() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  // Formats a version 4 UUID: the literal 4 is the version, and 0x8000 over 14 random bits sets
  // the variant, so 0x1234 becomes 9234. The generator is shared, hence the lock.
  auto a = gen(), b = gen();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

// Uses the result's own words when it has any, otherwise splits the transcript at whitespace and
// shares the duration evenly. With start 2.0, duration 1.5 and three words the step is 0.5, and
// the second word runs from 2.5 to 3.0. `timed` adds the times and the word as written; without it
// just the lower-case word and its confidence go out.
json words_of(const SpeechResult& r, bool timed) {
  if (!r.words.empty()) {
    json out = json::array();
    for (const auto& w : r.words) {
      json j = {{"word", lower(w.word)}, {"confidence", r.confidence}};
      if (timed) {
        j["start"] = w.start;
        j["end"] = w.end;
        j["punctuated_word"] = w.word;
      }
      out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<std::string> words;
  std::istringstream in(r.transcript);
  for (std::string w; in >> w;) words.push_back(w);
  json out = json::array();
  double step = words.empty() ? 0.0 : r.duration / static_cast<double>(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    json w = {{"word", lower(words[i])}, {"confidence", r.confidence}};
    if (timed) {
      w["start"] = r.start + step * static_cast<double>(i);
      w["end"] = r.start + step * static_cast<double>(i + 1);
      w["punctuated_word"] = words[i];
    }
    out.push_back(std::move(w));
  }
  return out;
}

// A number of a listen request's query, `fallback` when absent or out of [1, limit].
std::size_t query_number(std::string_view target, std::string_view name, std::size_t fallback,
                         std::size_t limit) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return fallback;
  std::string_view query = target.substr(q + 1);
  // Walks the fields between ampersands. In "model=x&channels=2" the first field ends at 7, so the
  // next starts at 8. After the last field `at` is past the size, which ends the loop.
  for (std::size_t at = 0; at <= query.size();) {
    auto end = std::min(query.find('&', at), query.size());
    auto field = query.substr(at, end - at);
    // The size check keeps the index in range, and the '=' check stops a longer name with the same
    // beginning from matching.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == '=') {
      // Text without leading digits gives 0 and an overflow gives the largest value, so both
      // normally fail the range test. The first field with the name decides, even when it yields
      // the fallback.
      auto n = std::strtoul(std::string(field.substr(name.size() + 1)).c_str(), nullptr, 10);
      return n >= 1 && n <= limit ? n : fallback;
    }
    at = end + 1;
  }
  return fallback;
}

// Something for a connection's writer to do, in order.
struct Out {
  // `result` is sent like `text`, but write_loop first waits for the script's result_delay.
  // `close` sends a close frame, `drop` closes the socket without one.
  enum class Kind { text, result, close, drop };
  Kind kind = Kind::text;
  std::string text;
  std::uint16_t code = 0;
  std::string reason;

  static Out message(std::string t) { return {Kind::text, std::move(t), 0, {}}; }
  static Out result(std::string t) { return {Kind::result, std::move(t), 0, {}}; }
  static Out close(std::uint16_t c, std::string r = {}) {
    return {Kind::close, {}, c, std::move(r)};
  }
  static Out drop() { return {Kind::drop, {}, 0, {}}; }
};

}  // namespace

std::optional<std::string> SpeechConnectionRecord::header(std::string_view name) const {
  auto key = lower(name);
  // The names were put in lower case when recorded, so folding the key is enough. A repeated
  // header gives its first value.
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

// Keeps one element per binary message, in order of arrival, so a test can check how the audio was
// cut as well as its bytes.
std::vector<std::string> SpeechConnectionRecord::audio() const {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.binary) out.push_back(m.data);
  return out;
}

std::vector<std::string> SpeechConnectionRecord::texts() const {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (!m.binary) out.push_back(m.data);
  return out;
}

std::string FakeSpeechServer::nova_result(const SpeechResult& r, std::string_view request_id,
                                          bool from_finalize) {
  // Brace depth decides the JSON: a list of name and value pairs becomes an object, and the extra
  // pair of braces around the alternative makes it an array of one object.
  json j = {
      {"type", "Results"},
      {"channel_index", {r.channel, 2}},
      {"duration", r.duration},
      {"start", r.start},
      {"is_final", r.is_final},
      {"speech_final", r.speech_final},
      {"channel",
       {{"alternatives",
         {{{"transcript", r.transcript},
           {"confidence", r.confidence},
           {"words", words_of(r, true)}}}}}},
      {"metadata",
       {{"request_id", request_id},
        {"model_info", {{"name", "general-nova-3"}, {"version", "fake"}, {"arch", "nova-3"}}},
        {"model_uuid", "00000000-0000-4000-8000-000000000003"}}},
      {"from_finalize", from_finalize},
  };
  return j.dump();
}

std::string FakeSpeechServer::flux_turn(const SpeechResult& r, std::string_view request_id,
                                        std::uint64_t sequence_id, std::string_view event) {
  // A turn gives its window by both ends, so start 1.0 and duration 2.5 become 1.0 and 3.5. The
  // result's confidence doubles as that of the turn's end.
  json j = {
      {"type", "TurnInfo"},
      {"request_id", request_id},
      {"sequence_id", sequence_id},
      {"event", event},
      {"turn_index", r.turn_index},
      {"audio_window_start", r.start},
      {"audio_window_end", r.start + r.duration},
      {"transcript", r.transcript},
      {"words", words_of(r, false)},
      {"end_of_turn_confidence", r.confidence},
  };
  return j.dump();
}

struct FakeSpeechServer::Impl {
  // One live connection, touched only on the server's thread.
  struct Conn {
    // The connection's place in `records`, which never shrinks, so it stays valid for the life of
    // the server.
    std::size_t index = 0;
    SpeechScript script;
    bool flux = false;
    std::string request_id;
    std::deque<Out> outbox;
    std::unique_ptr<asio::steady_timer> wake;  // the writer's, cancelled when the outbox fills
    // Closes the socket through a reference to serve's stream, so it must not be called once serve
    // has returned.
    std::function<void()> shut;
    // Counts binary messages, while `received` counts text ones as well. Scripted results wait on
    // the first, a scripted ending on the second.
    std::size_t audio = 0;
    std::size_t received = 0;
    std::size_t audio_bytes = 0;
    // The first scripted result not yet sent; emit_due and emit_rest both advance it, so none goes
    // out twice.
    std::size_t next_result = 0;
    std::size_t generated = 0;
    std::uint64_t sequence = 0;
    std::size_t channels = 1;
    std::uint32_t rate = 16000;
    std::vector<SpeechRecogniser> ears;   // recognising mode: one per channel
    std::vector<SpeechDecoder> decoders;  // hearing mode: one per channel
    // Hearing mode, per channel: the spans of the known utterances answered, the finals heard
    // that wait until no match can overlap them, and whether a turn is open (turns).
    std::vector<std::vector<std::pair<double, double>>> known_spans;
    std::vector<std::vector<Heard>> held;
    std::vector<bool> speaking;  // notes: an utterance's interims went out, its final not yet
    std::uint32_t turn = 0;
    bool turn_open = false;
    std::shared_ptr<EVP_MD_CTX> audio_hash{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::string created;  // when the connection was accepted, RFC 3339 in UTC
    Clock::time_point last_activity = Clock::now();
    // Set when a close or drop is queued or when reading ends; push then discards whatever comes
    // later.
    bool closing = false;
    // Serve sets this when reading ends, and the writer stops once its outbox is empty too. Serve
    // then waits for writer_done before it lets the stream go.
    bool reader_done = false;
    bool writer_done = false;
  };

  explicit Impl(Options o) : options(std::move(o)), tls(ssl::context::tls_server) {}

  Options options;
  ssl::context tls;
  // Declared before the acceptor, which is built on it and so is destroyed first.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  int port = 0;

  // Guards `scripts` and `records`, which callers' threads use as well as the server's.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<SpeechScript> scripts;
  std::vector<SpeechConnectionRecord> records;
  std::vector<std::weak_ptr<Conn>> live;  // server thread only

  // Changes one record under the lock, then wakes the threads in wait. `f` must not call anything
  // that takes `mu`, which is not recursive.
  template <class F>
  void record(std::size_t index, F&& f) {
    {
      std::lock_guard lock(mu);
      f(records[index]);
    }
    changed.notify_all();
  }

  // Scripts are handed out in the order queued, one per upgrade request read. A connection that
  // fails before that uses none, and an empty queue gives a default script.
  SpeechScript next_script() {
    std::lock_guard lock(mu);
    if (scripts.empty()) return {};
    auto s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }

  static void push(Conn& c, Out out) {
    // Tested before the flag is set, so the close or drop itself is still queued and stays the
    // last entry.
    if (c.closing) return;
    if (out.kind == Out::Kind::close || out.kind == Out::Kind::drop) c.closing = true;
    c.outbox.push_back(std::move(out));
    if (c.wake) c.wake->cancel();
  }

  // The SHA-256 of the audio received so far, in lower-case hexadecimal.
  static std::string audio_digest(const Conn& c) {
    // Finalising ends a hash context, so a copy is finalised and the running one can take more
    // audio.
    std::shared_ptr<EVP_MD_CTX> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX_copy_ex(copy.get(), c.audio_hash.get());
    EVP_DigestFinal_ex(copy.get(), digest, &size);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
  }

  double seconds_of_audio(const Conn& c) const {
    // 96000 bytes count as 3 seconds for turns and as 1.5 seconds otherwise.
    double bytes_per_second = c.flux ? 32000.0 : 64000.0;
    return static_cast<double>(c.audio_bytes) / bytes_per_second;
  }

  void emit(Conn& c, const SpeechResult& r, bool from_finalize, std::string_view flux_event) {
    // Notes frame the result with up to two extra messages: SpeechStarted goes before it and
    // UtteranceEnd after it. Turns put everything into one message, with the event as its state.
    if (!c.flux) {
      if (r.speech_started)
        push(c, Out::message(json{
                    {"type", "SpeechStarted"}, {"channel", {r.channel, 2}}, {"timestamp", r.start}}
                                 .dump()));
      push(c, Out::result(nova_result(r, c.request_id, from_finalize)));
      if (r.utterance_end)
        push(c, Out::message(json{{"type", "UtteranceEnd"},
                                  {"channel", {r.channel, 2}},
                                  {"last_word_end", r.start + r.duration}}
                                 .dump()));
      return;
    }
    // A given flux_event overrides the script's own event. The sequence is raised first, so the
    // first turn message is 1 after the 0 of "Connected".
    auto event = flux_event.empty() ? std::string_view(r.event) : flux_event;
    push(c, Out::result(flux_turn(r, c.request_id, ++c.sequence, event)));
  }

  // A result of the recognising modes. Notes: "SpeechStarted" before an utterance's first
  // interim, "UtteranceEnd" after its final. Turns: the first interim opens the turn, the final
  // ends it.
  void emit_heard(Conn& c, std::uint32_t channel, Heard h) {
    SpeechResult r;
    r.transcript = std::move(h.text);
    r.channel = channel;
    r.start = h.start;
    r.duration = h.duration;
    r.is_final = r.speech_final = h.is_final;
    r.words = std::move(h.words);
    if (c.flux) {
      r.turn_index = c.turn;
      // Reads turn_open before the next line changes it. Two interims and a final give
      // StartOfTurn, Update and EndOfTurn, all with the same index; the index rises after the
      // final. A final with no interim before it is a lone EndOfTurn.
      const char* event = h.is_final ? "EndOfTurn" : c.turn_open ? "Update" : "StartOfTurn";
      c.turn_open = !h.is_final;
      if (h.is_final) ++c.turn;
      return emit(c, r, false, event);
    }
    // Must be worked out before `speaking` is updated, or the first interim would not count as the
    // start. The vector is sized in recognise, so that has to run first.
    r.speech_started = !h.is_final && !c.speaking[channel];
    r.utterance_end = h.is_final;
    c.speaking[channel] = !h.is_final;
    emit(c, r, false, {});
    if (h.is_final) record(c.index, [&](auto& rec) { rec.recognised.push_back(r); });
  }

  void emit_recognised(Conn& c, std::uint32_t channel, const std::vector<Recognised>& found) {
    // Each match goes out twice, as an interim and then as a final with the same text and times.
    // Its span is kept so that release_heard can drop what the decoder heard in the same place.
    for (const auto& f : found) {
      const auto& text = options.recognise[f.utterance].text;
      c.known_spans[channel].emplace_back(f.start, f.start + f.duration);
      emit_heard(c, channel, {text, f.start, f.duration, false, {}});
      emit_heard(c, channel, {text, f.start, f.duration, true, {}});
    }
  }

  // Heard finals go out once no match of a known utterance can still overlap them; one that a
  // match overlaps by more than a third of its length gives way.
  void release_heard(Conn& c, std::uint32_t channel, bool all) {
    // At a flush no further match can come, so everything held is decided. Otherwise a final from
    // 4.0 to 5.5 waits until the recogniser has decided up to 5.5. One undecided final also holds
    // back those behind it, which keeps their order.
    const double decided =
        all ? std::numeric_limits<double>::infinity() : c.ears[channel].decided_until();
    auto& held = c.held[channel];
    while (!held.empty() && (all || held.front().start + held.front().duration <= decided)) {
      Heard h = std::move(held.front());
      held.erase(held.begin());
      const double from = h.start, to = h.start + h.duration;
      bool known = false;
      // A final from 2.0 to 3.5 gives way above 0.5 seconds of overlap. A match from 2.8 to 5.0
      // covers 0.7 and suppresses it; one from 3.0 covers exactly 0.5 and does not. Spans that do
      // not meet give a negative number. Each span is tested alone, and overlaps are not added up.
      for (const auto& [s, e] : c.known_spans[channel])
        known = known || std::min(to, e) - std::max(from, s) > (to - from) / 3.0;
      if (!known) emit_heard(c, channel, std::move(h));
    }
  }

  void hear(Conn& c, std::uint32_t channel, std::vector<Heard> heard) {
    // Interims go out at once, while finals wait in `held` for release_heard to judge them.
    for (auto& h : heard) {
      if (h.is_final)
        c.held[channel].push_back(std::move(h));
      else
        emit_heard(c, channel, std::move(h));
    }
  }

  void recognise(Conn& c, std::string_view audio) {
    // The first audio sets up the state of each channel. `decoders` stays empty unless speech is
    // to be heard, and the code below takes that emptiness as the mode being off.
    if (c.ears.empty()) {
      for (std::size_t i = 0; i < c.channels; ++i) c.ears.emplace_back(options.recognise);
      if (options.hear_speech) c.decoders.resize(c.channels);
      c.known_spans.resize(c.channels);
      c.held.resize(c.channels);
      c.speaking.resize(c.channels);
    }
    // Samples are 16-bit and interleaved: with 2 channels a frame is 4 bytes, so 3200 bytes hold
    // 800 frames. Nothing is carried over to the next message, so each should hold whole frames.
    const std::size_t frames = audio.size() / (2 * c.channels);
    std::vector<float> channel(frames);
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      for (std::size_t n = 0; n < frames; ++n) {
        // For channel 1 of 2, the sample of frame 3 is at byte 2 * (3 * 2 + 1) = 14.
        const auto* p =
            reinterpret_cast<const unsigned char*>(audio.data()) + 2 * (n * c.channels + ch);
        // Puts the low byte first; unsigned bytes keep the low one from being sign-extended.
        // 0x8000 becomes -32768 and so -1.0.
        channel[n] = float(std::int16_t(p[0] | (p[1] << 8))) / 32768.0f;
      }
      const auto index = std::uint32_t(ch);
      // Matches come before the decoder's output, so their spans are known when release_heard
      // compares the finals with them.
      emit_recognised(c, index, c.ears[ch].feed(channel, c.rate));
      if (c.decoders.empty()) continue;
      hear(c, index, c.decoders[ch].feed(channel, c.rate));
      release_heard(c, index, false);
    }
  }

  void flush_recognised(Conn& c) {
    // Runs zero times if no audio came, as `ears` is filled by the first audio. The order is that
    // of recognise, but the last step releases every held final.
    for (std::size_t ch = 0; ch < c.ears.size(); ++ch) {
      const auto index = std::uint32_t(ch);
      emit_recognised(c, index, c.ears[ch].flush());
      if (c.decoders.empty()) continue;
      hear(c, index, c.decoders[ch].flush());
      release_heard(c, index, true);
    }
  }

  void emit_due(Conn& c) {
    auto& results = c.script.results;
    // Results leave in list order: one due early still waits behind one due later. Those with
    // after_audio 0 go out as soon as the connection is accepted, because serve calls this before
    // reading.
    while (c.next_result < results.size() && results[c.next_result].after_audio <= c.audio)
      emit(c, results[c.next_result++], false, {});
    // The generator works just for scripts without results. Testing result_every first avoids a
    // modulus by zero, and `c.audio > 0` stops a result at connection, since 0 is a multiple of
    // everything.
    if (results.empty() && options.result_every > 0 && c.audio > 0 &&
        c.audio % options.result_every == 0) {
      SpeechResult r;
      r.transcript = fmt::format("Speech {}", ++c.generated);
      // The count is raised first, so "Speech 1" is on channel 1 and "Speech 2" on channel 0. The
      // start is one second before the end of the audio, but not below 0.
      r.channel = static_cast<std::uint32_t>(c.generated % 2);
      r.start = std::max(0.0, seconds_of_audio(c) - 1.0);
      emit(c, r, false, {});
    }
  }

  void emit_rest(Conn& c, bool from_finalize, std::string_view flux_event) {
    auto& results = c.script.results;
    // Sends what is left without looking at after_audio, since the client asked for everything
    // now.
    while (c.next_result < results.size())
      emit(c, results[c.next_result++], from_finalize, flux_event);
  }

  void end_with(Conn& c, const SpeechEnding& e) {
    // A drop skips the close frame. An error sends its message and then closes; any other kind
    // just closes.
    if (e.kind == SpeechEnding::Kind::drop) return push(c, Out::drop());
    if (e.kind == SpeechEnding::Kind::error)
      push(c, Out::message(json{{"type", "Error"},
                                {"sequence_id", ++c.sequence},
                                {"code", e.error_code},
                                {"description", e.error_description}}
                               .dump()));
    push(c, Out::close(e.code, e.reason));
  }

  void check_ending(Conn& c) {
    // With after_messages 0 the connection ends right after it opens. Later calls change nothing
    // for the client, because push ignores them once closing.
    if (c.script.ending && c.received >= c.script.ending->after_messages)
      end_with(c, *c.script.ending);
  }

  void on_message(Conn& c, bool binary, std::string data) {
    ++c.received;
    // A muted connection still records and counts messages, and audio still holds off the silence
    // timeout, but nothing is recognised, answered or scripted to end.
    if (c.script.mute) {
      if (binary) c.last_activity = Clock::now();
      record(c.index, [&](auto& r) { r.messages.push_back({binary, std::move(data)}); });
      return;
    }
    std::string type;
    if (binary) {
      ++c.audio;
      c.audio_bytes += data.size();
      c.last_activity = Clock::now();
      EVP_DigestUpdate(c.audio_hash.get(), data.data(), data.size());
      // Needs the audio before record moves it away below. Known utterances alone are matched for
      // notes; turns need hear_speech as well.
      if (options.hear_speech || (!options.recognise.empty() && !c.flux)) recognise(c, data);
    } else {
      // Text that is not a JSON object with a string type leaves `type` empty: it is recorded and
      // counted but gets no answer of its own.
      auto j = json::parse(data, nullptr, false);
      if (j.is_object() && j.contains("type") && j["type"].is_string()) type = j["type"];
    }
    record(c.index, [&](auto& r) { r.messages.push_back({binary, std::move(data)}); });
    if (binary) {
      emit_due(c);
    } else {
      if (type == "KeepAlive") c.last_activity = Clock::now();
      // The recognisers are emptied first, so speech still held goes out before the remaining
      // scripted results and before the close.
      if (type == "Finalize" || type == "CloseStream") flush_recognised(c);
      if (type == "Finalize") emit_rest(c, true, {});
      if (type == "CloseStream") {
        if (c.flux) {
          // The rest go out as "Update", whatever event the script gave them.
          emit_rest(c, false, "Update");
          push(c, Out::close(static_cast<std::uint16_t>(websocket::close_code::none)));
        } else {
          emit_rest(c, false, {});
          // The closing summary must be queued before the close, because push discards what
          // follows one.
          push(c, Out::message(json{
                      {"type", "Metadata"},
                      {"transaction_key", "deprecated"},
                      {"request_id", c.request_id},
                      {"sha256", audio_digest(c)},
                      {"created", c.created},
                      {"duration", seconds_of_audio(c)},
                      {"channels",
                       2}}.dump()));
          push(c, Out::close(1000));
        }
      }
    }
    // Comes last, so results due on this message are queued ahead of the ending.
    check_ending(c);
  }

  // The connection's one sender after the upgrade: a WebSocket stream allows one write at a time,
  // so everything passes through the outbox. It borrows the stream that serve owns.
  template <class Ws>
  asio::awaitable<void> write_loop(std::shared_ptr<Conn> c, Ws& ws) {
    // Sets the flag on every way out of the coroutine; without it serve would wait forever.
    struct Done {
      Conn& c;
      ~Done() { c.writer_done = true; }
    } done{*c};
    for (;;) {
      while (c->outbox.empty()) {
        if (c->reader_done) co_return;
        // A timer that does not expire serves as a signal: push cancels it to wake the writer.
        // Both run on one thread with no suspension between the check and the wait, so no wake-up
        // is lost.
        c->wake = std::make_unique<asio::steady_timer>(io, Clock::time_point::max());
        co_await c->wake->async_wait(kAwait);
        c->wake.reset();
      }
      auto out = std::move(c->outbox.front());
      c->outbox.pop_front();
      if (out.kind == Out::Kind::drop) {
        // Closing the socket also makes serve's read fail, which ends that coroutine.
        c->shut();
        co_return;
      }
      if (out.kind == Out::Kind::close) {
        // Code "none" sends a close frame without a status.
        websocket::close_reason reason(static_cast<websocket::close_code>(out.code),
                                       beast::string_view(out.reason));
        co_await ws.async_close(reason, kAwait);
        co_return;
      }
      // The wait holds back everything queued behind it, so order is kept: with a delay of 200 ms,
      // two results are at least 200 ms apart.
      if (out.kind == Out::Kind::result && c->script.result_delay.count() > 0) {
        asio::steady_timer t(io, c->script.result_delay);
        co_await t.async_wait(kAwait);
      }
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(out.text), kAwait);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> watch_silence(std::shared_ptr<Conn> c) {
    asio::steady_timer t(io);
    while (!c->closing) {
      // Worked out again after each sleep, as activity moves it. With a timeout of 10 s and audio
      // at second 3, the first wake-up at 10 finds 13 due and sleeps on.
      auto due = c->last_activity + options.silence_timeout;
      if (Clock::now() >= due) {
        push(*c, Out::close(1011, "NET-0001"));
        co_return;
      }
      t.expires_at(due);
      auto [ec] = co_await t.async_wait(kAwait);
      if (ec) co_return;
    }
  }

  template <class Ws>
  asio::awaitable<void> serve(Ws ws, std::size_t index) {
    // A plain stream has no handshake, so this must be decided at compile time.
    if constexpr (std::is_same_v<Ws, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kAwait);
      if (ec) {
        record(index, [](auto& r) { r.ended = true; });
        co_return;
      }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read as plain HTTP first, so that its path and headers can be recorded and it
    // can be refused before any WebSocket exists.
    auto [read_ec, read_n] = co_await http::async_read(ws.next_layer(), buffer, req, kAwait);
    if (read_ec) {
      record(index, [](auto& r) { r.ended = true; });
      co_return;
    }
    auto script = next_script();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    record(index, [&](auto& r) {
      r.target = target;
      r.path = path;
      for (const auto& f : req)
        r.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    });

    if (script.stall_upgrade) {
      // The client gets no answer; the coroutine stays suspended and keeps the socket open.
      asio::steady_timer never(io, Clock::time_point::max());
      co_await never.async_wait(kAwait);
      co_return;
    }
    bool flux = path.ends_with("/v2/listen");
    int refuse = script.refuse_status;
    // An unknown path gives 404 even over the script's own status, while 426 is used when nothing
    // else refuses the request.
    if (!flux && !path.ends_with("/v1/listen")) refuse = 404;
    if (!websocket::is_upgrade(req) && refuse == 0) refuse = 426;
    if (refuse != 0) {
      http::response<http::string_body> res{static_cast<http::status>(refuse), req.version()};
      if (!script.dg_error.empty()) res.set("dg-error", script.dg_error);
      res.set(http::field::content_type, "application/json");
      res.body() = json{{"err_code", "REFUSED"}, {"err_msg", script.dg_error}}.dump();
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, kAwait);
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      record(index, [](auto& r) { r.ended = true; });
      co_return;
    }

    auto c = std::make_shared<Conn>();
    c->index = index;
    c->script = std::move(script);
    c->flux = flux;
    // A missing or out-of-range value falls back: "channels=9" is treated as 1.
    c->channels = query_number(target, "channels", 1, 8);
    c->rate = std::uint32_t(query_number(target, "sample_rate", 16000, 192000));
    EVP_DigestInit_ex(c->audio_hash.get(), EVP_sha256(), nullptr);
    {
      const auto now =
          std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
      const auto secs = std::chrono::floor<std::chrono::seconds>(now);
      // The milliseconds are padded to three digits, so 7 ms reads ".007".
      c->created = fmt::format("{:%FT%T}.{:03}Z", secs, (now - secs).count());
    }
    // Any other setting leaves the id empty, and the response then has no dg-request-id header.
    if (c->script.request_id == SpeechScript::RequestId::uuid) c->request_id = random_uuid();
    if (c->script.request_id == SpeechScript::RequestId::malformed)
      c->request_id = "not-a-request-id";
    c->shut = [&ws] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    };
    auto id = c->request_id;
    ws.set_option(websocket::stream_base::decorator([id](websocket::response_type& res) {
      if (!id.empty()) res.set("dg-request-id", id);
    }));
    // Recorded before answering, so that a client holding the answer finds it here.
    record(index, [&](auto& r) { r.request_id = c->request_id; });
    auto [accept_ec] = co_await ws.async_accept(req, kAwait);
    if (accept_ec) {
      record(index, [](auto& r) { r.ended = true; });
      co_return;
    }
    record(index, [](auto& r) { r.upgraded = true; });
    // Entered after the upgrade, so find cannot return a refused connection.
    live.push_back(c);

    // Queued before any result, with sequence 0, so it is the first message a turns client sees.
    if (flux)
      push(*c,
           Out::message(json{
               {"type", "Connected"}, {"request_id", c->request_id}, {"sequence_id", c->sequence}}
                            .dump()));
    emit_due(*c);
    check_ending(*c);
    auto writer = write_loop(c, ws);
    asio::co_spawn(io, std::move(writer), asio::detached);
    // Silence ends a notes connection; turns have no such watch.
    if (!flux) {
      auto silence = watch_silence(c);
      asio::co_spawn(io, std::move(silence), asio::detached);
    }

    // Leaves the client's messages unread while the writer goes on sending. Staying suspended here
    // keeps the stream alive for it.
    if (c->script.stop_reading) {
      asio::steady_timer never(io, Clock::time_point::max());
      co_await never.async_wait(kAwait);
      co_return;
    }
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kAwait);
      if (ec) {
        // Set when the client completed a WebSocket close; a lost connection leaves it empty.
        std::optional<std::uint16_t> code;
        if (ec == websocket::error::closed) code = ws.reason().code;
        record(index, [&](auto& r) {
          r.client_close = code;
          r.ended = true;
        });
        break;
      }
      bool binary = ws.got_binary();
      auto data = beast::buffers_to_string(buffer.data());
      // The buffer is reused and reads append to it, so the next message would otherwise begin
      // with this one.
      buffer.consume(buffer.size());
      on_message(*c, binary, std::move(data));
    }
    c->closing = true;
    c->reader_done = true;
    // The writer refers to `ws`: let it finish before the stream goes.
    while (!c->writer_done) {
      // Repeated on each round, because the writer may start another wait after an earlier cancel.
      if (c->wake) c->wake->cancel();
      asio::steady_timer t(io, std::chrono::milliseconds(1));
      co_await t.async_wait(kAwait);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAwait);
      if (ec) co_return;
      std::size_t index;
      {
        std::lock_guard lock(mu);
        // The record is made on accept, before any handshake, so failed and refused connections
        // also take an index.
        index = records.size();
        records.emplace_back();
      }
      beast::tcp_stream stream(std::move(socket));
      if (options.tls) {
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream), tls);
        auto task = serve(std::move(ws), index);
        asio::co_spawn(io, std::move(task), asio::detached);
      } else {
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        auto task = serve(std::move(ws), index);
        asio::co_spawn(io, std::move(task), asio::detached);
      }
    }
  }

  std::shared_ptr<Conn> find(int index) {
    // A negative index means the newest upgraded connection whose Conn still exists. Others are
    // matched by record index, not by place in `live`, as refused connections are absent there.
    if (index < 0) {
      for (auto it = live.rbegin(); it != live.rend(); ++it)
        if (auto c = it->lock()) return c;
      return nullptr;
    }
    for (auto& w : live)
      if (auto c = w.lock(); c && c->index == static_cast<std::size_t>(index)) return c;
    return nullptr;
  }
};

FakeSpeechServer::FakeSpeechServer() : FakeSpeechServer(Options{}) {}
FakeSpeechServer::FakeSpeechServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
// The server thread holds a plain pointer to the Impl, so it has to be joined before that is
// freed.
FakeSpeechServer::~FakeSpeechServer() {
  stop();
}

// Returns false if the certificate, the key or the port cannot be used. Port 0 lets the system
// choose.
bool FakeSpeechServer::start(int port) {
  auto& i = *impl_;
  if (i.options.tls) {
    beast::error_code ec;
    i.tls.use_certificate_chain(asio::buffer(i.options.cert_pem), ec);
    if (!ec) i.tls.use_private_key(asio::buffer(i.options.key_pem), ssl::context::pem, ec);
    if (ec) return false;
  }
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  i.acceptor.emplace(i.io);
  i.acceptor->open(ep.protocol(), ec);
  if (!ec) i.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) i.acceptor->bind(ep, ec);
  if (!ec) i.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    i.acceptor.reset();
    return false;
  }
  // Read back from the socket, since the requested port may have been 0.
  i.port = i.acceptor->local_endpoint().port();
  // Queued before the thread starts: run returns at once when there is no work.
  auto accepting = i.accept_loop();
  asio::co_spawn(i.io, std::move(accepting), asio::detached);
  i.thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return true;
}

void FakeSpeechServer::stop() {
  auto& i = *impl_;
  // Makes a second call, or one without a successful start, do nothing.
  if (!i.thread.joinable()) return;
  i.io.stop();
  // The acceptor is used on the server thread, so it goes after the join. The records stay
  // readable.
  i.thread.join();
  i.acceptor.reset();
}

int FakeSpeechServer::port() const {
  return impl_->port;
}

std::string FakeSpeechServer::base_url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->options.tls ? "wss" : "ws", impl_->port, path);
}

void FakeSpeechServer::script(SpeechScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(script));
}

void FakeSpeechServer::send_text(std::string text, int index) {
  // Runs later on the server thread, the one place a Conn may be touched, so the call returns
  // before anything is sent. If no connection matches, the text is dropped silently.
  asio::post(impl_->io, [impl = impl_.get(), text = std::move(text), index]() mutable {
    if (auto c = impl->find(index)) Impl::push(*c, Out::message(std::move(text)));
  });
}

void FakeSpeechServer::close(std::uint16_t code, std::string reason, int index) {
  asio::post(impl_->io, [impl = impl_.get(), code, reason = std::move(reason), index]() mutable {
    if (auto c = impl->find(index)) Impl::push(*c, Out::close(code, std::move(reason)));
  });
}

void FakeSpeechServer::mute(int index) {
  asio::post(impl_->io, [impl = impl_.get(), index] {
    // Affects messages handled from then on; answers already queued still go out.
    if (auto c = impl->find(index)) c->script.mute = true;
  });
}

void FakeSpeechServer::drop(int index) {
  asio::post(impl_->io, [impl = impl_.get(), index] {
    if (auto c = impl->find(index)) Impl::push(*c, Out::drop());
  });
}

std::vector<SpeechConnectionRecord> FakeSpeechServer::connections() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so the caller can read it while the server goes on.
  return impl_->records;
}

bool FakeSpeechServer::wait(
    const std::function<bool(const std::vector<SpeechConnectionRecord>&)>& ready,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // `ready` runs with `mu` held, so it must use its argument and not call connections(), which
  // would deadlock. On timeout the result is what it last returned.
  return impl_->changed.wait_for(lock, timeout, [&] { return ready(impl_->records); });
}

bool FakeSpeechServer::wait_for_messages(std::size_t index, std::size_t messages,
                                         std::chrono::milliseconds timeout) const {
  return wait(
      [&](const auto& records) {
        return records.size() > index && records[index].messages.size() >= messages;
      },
      timeout);
}

}  // namespace desktop::fakes
