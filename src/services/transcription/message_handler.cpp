/*
 * Turns the service's answers into bus events, by way of JSON for Nova and a variant of message
 * types for Flux. A Nova result is parsed, counted in the statistics, placed on the shared
 * timeline if final, and published as a segment when it holds new words. A Flux end of turn takes
 * a shorter path through the same timeline and is published as plain text. The timeline must see a
 * final before anything is dropped, because its answer decides whether the words are new, partly
 * new or a repeat after a reconnect. Activity is signalled after a publish, and also for turn
 * events that show someone speaking.
 */
#include "services/transcription/message_handler.h"

#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "runtime/utf8.h"
#include "services/event_bus/event_bus.h"
#include "services/transcription/stats.h"

using desktop::records::TranscriptSegment;

namespace desktop::services::transcription {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "desktop_lib::services::transcription::message_handler";
constexpr std::string_view kRequestId = "deepgram-sdk-streaming";

// A missing key, null or a string gives 0.0, so an odd message cannot throw here.
double number_or_zero(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Only a JSON true counts; a missing key, 1 or "true" reads as false.
bool is_true(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Without an array the result is channel 0. In an array, entries that are not unsigned integers
// are skipped, so the result can be empty; the caller then works with channel 0 but publishes the
// empty list.
std::vector<std::uint32_t> channel_index_of(const json& j) {
  auto it = j.find("channel_index");
  if (it == j.end() || !it->is_array()) return {0};
  std::vector<std::uint32_t> out;
  for (const auto& v : *it) {
    if (v.is_number_unsigned()) out.push_back(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  }
  return out;
}

// The first alternative when the message carries a transcript; "channel" may be anything.
const json* first_alternative(const json& j) {
  // The type is checked at each level before going deeper. The pointer returned points into j, so
  // j must outlive it.
  auto ch = j.find("channel");
  if (ch == j.end() || !ch->is_object()) return nullptr;
  auto alts = ch->find("alternatives");
  if (alts == ch->end() || !alts->is_array() || alts->empty()) return nullptr;
  const auto& first = alts->front();
  if (!first.is_object()) return nullptr;
  auto t = first.find("transcript");
  return t != first.end() && t->is_string() ? &first : nullptr;
}

}  // namespace

// A final's words with their times; none when any word lacks a time or a text. Outside the
// unnamed namespace: a coroutine's frame holds one, and the frame's type has external linkage.
struct TimedWords {
  // Both vectors have the same length and share their index: texts[i] was spoken during spans[i].
  std::vector<StreamTimeline::WordSpan> spans;
  std::vector<std::string> texts;
};

namespace {

// All or nothing: if the second of three words has no "end", the result is empty, since a gap
// would shift the index that place_final's kept_from refers to. The punctuated form of a word is
// preferred and the plain one is the fallback.
TimedWords timed_words(const json& alternative) {
  TimedWords out;
  auto words = alternative.find("words");
  if (words == alternative.end() || !words->is_array()) return out;
  for (const auto& w : *words) {
    if (!w.is_object()) return {};
    auto start = w.find("start"), end = w.find("end");
    if (start == w.end() || end == w.end() || !start->is_number() || !end->is_number()) return {};
    auto text = w.find("punctuated_word");
    if (text == w.end() || !text->is_string()) text = w.find("word");
    if (text == w.end() || !text->is_string()) return {};
    out.spans.push_back({start->get<double>(), end->get<double>()});
    out.texts.push_back(text->get<std::string>());
  }
  return out;
}

// Whole seconds and the remainder are converted apart and then added: 1.5 s after the epoch is 1 +
// 500000000 / 1e9 = 1.5. A time before the epoch is an error, which the caller logs before going
// on with the relative time.
Result<double> unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return Err(std::string("capture start lies before the Unix epoch"));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

// Counts the steps from white space into a word, so "  hi there " gives 2 and an empty text 0. The
// loop has no increment of its own: decode moves i past the character it read.
std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    bool space = runtime::utf8::is_white_space(runtime::utf8::decode(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool is_blank(std::string_view text) {
  return count_words(text) == 0;
}

// Each limiter's lambda holds its own reference to the clock, so the clock lives as long as the
// handler.
DeepgramMessageHandler::DeepgramMessageHandler(std::shared_ptr<event_bus::EventBus> bus,
                                               std::shared_ptr<StreamTimeline> timeline,
                                               std::function<void()> on_activity,
                                               std::shared_ptr<runtime::Clock> clock)
    : bus_(std::move(bus)),
      timeline_(std::move(timeline)),
      on_activity_(std::move(on_activity)),
      unknown_event_limiter_(std::chrono::seconds(30), [clock] { return clock->now(); }),
      non_turn_limiter_(std::chrono::seconds(30), [clock] { return clock->now(); }) {}

// The callback may be empty, and calling an empty std::function would throw.
void DeepgramMessageHandler::activity() {
  if (on_activity_) on_activity_();
}

// The awaitable starts to run only once awaited, so the buffer behind text must still exist then.
// Input that is not a JSON object is the one case that returns an error; results that are skipped
// end normally.
asio::awaitable<TranscriptionResult> DeepgramMessageHandler::handle_nova_response(
    std::string_view text) {
  json j;
  std::string parse_error;
  try {
    j = json::parse(text);
    if (!j.is_object()) parse_error = "not a JSON object";
  } catch (const json::exception& e) {
    parse_error = e.what();
  }
  if (!parse_error.empty()) {
    log::warn(kTarget, "Failed to convert transcription response to JSON: {}", parse_error);
    co_return Err(
        TranscriptionClientError::internal("Failed to convert response to JSON: " + parse_error));
  }

  const json* alt = first_alternative(j);
  // Messages without a transcript are counted, because the window's verdict takes them as a sign
  // that the service answers.
  if (!alt) {
    stats::add_unhandled();
    if (log::enabled(log::Level::Trace, kTarget)) {
      auto type = j.find("type");
      log::trace(kTarget, "📥 Nova non-transcript message: type={}",
                 type != j.end() && type->is_string() ? type->get<std::string>() : "unknown");
    }
    co_return TranscriptionResult{};
  }

  auto transcript = (*alt)["transcript"].get<std::string>();
  auto channel_index = channel_index_of(j);
  double start = number_or_zero(j, "start");
  double duration = number_or_zero(j, "duration");
  bool is_final = is_true(j, "is_final");
  bool speech_final = is_true(j, "speech_final");
  double confidence = number_or_zero(*alt, "confidence");
  std::uint32_t channel = channel_index.empty() ? 0 : channel_index.front();
  auto words = count_words(transcript);

  // Counted ahead of the exits below, so empty results, interims and repeats show in the window
  // too.
  stats::record_final(is_final, channel, words);
  // Every final marks its channel's audio answered, an empty one too.
  StreamTimeline::Placed placed{start, false, 0};
  TimedWords timed;
  if (is_final) {
    log::trace(kTarget, "📥 Nova final: ch={} words={} conf={:.2f} start={:.2f} dur={:.2f}", channel,
               words, confidence, start, duration);
    timed = timed_words(*alt);
    placed = timeline_->place_final(channel, start, duration, timed.spans);
  }
  // This exit must stay below place_final, or silent finals would not reach the timeline.
  if (transcript.empty()) co_return TranscriptionResult{};
  log::debug(kTarget, "{} Ch {} - {}: is_final: {} ({:.2f}): \"{}\"",
             channel == 0 ? "🎤" : "🖥️", channel, channel == 0 ? "Mic" : "Sys", is_final,
             confidence, transcript);
  // Interims end here: they feed the counters and the log but not the bus.
  if (!is_final) co_return TranscriptionResult{};
  if (placed.repeat) {
    log::debug(kTarget, "Ch {} final at {:.2f}s repeats audio answered before a reconnect, skipped",
               channel, placed.seconds);
    co_return TranscriptionResult{};
  }
  if (placed.kept_from > 0) {
    // The words a final answered before the reconnect are saved already; the rest are new.
    log::debug(kTarget,
               "Ch {} final at {:.2f}s: its first {} words were answered before a reconnect",
               channel, placed.seconds, placed.kept_from);
    // The end is taken before start is overwritten. With start 10.0, duration 3.0, kept_from 2 and
    // a third word at 12.1, end is 13.0, the new duration 0.9, and the text begins at the third
    // word. kept_from must be below the number of spans.
    const double end = start + duration;
    start = timed.spans[placed.kept_from].start;
    // A word that starts after the final's stated end would give a negative length; it becomes 0.
    duration = std::max(0.0, end - start);
    transcript.clear();
    for (std::size_t i = placed.kept_from; i < timed.texts.size(); ++i) {
      if (!transcript.empty()) transcript += ' ';
      transcript += timed.texts[i];
    }
  }

  // The timeline's position replaces the connection's own start, which was needed above only for
  // the duration. With a capture start it becomes Unix time: 12.5 s into a capture begun at
  // 1000.25 is published as 1012.75.
  start = placed.seconds;
  if (auto capture_start = timeline_->capture_start()) {
    auto base = unix_seconds(*capture_start);
    if (base)
      start += *base;
    else
      log::error(kTarget, "Failed to get unix timestamp from capture start: {}", base.error());
  } else {
    log::warn(kTarget, "Capture start time not set, using relative timestamp");
  }

  TranscriptSegment segment;
  segment.channel_index = std::move(channel_index);
  segment.duration = duration;
  segment.start = start;
  segment.is_final = true;
  segment.speech_final = speech_final;
  // The confidence is that of the whole alternative, even when leading words were cut.
  segment.channel.alternatives.push_back({std::move(transcript), confidence});
  segment.request_id = std::string(kRequestId);
  bus_->publish(records::TranscriptionSegment{std::move(segment)});
  activity();
  co_return TranscriptionResult{};
}

// One mutex covers both limiters, whose check changes their state.
runtime::RateLimiter::Verdict DeepgramMessageHandler::check(runtime::RateLimiter& limiter) {
  std::lock_guard lock(limiters_mu_);
  return limiter.check();
}

// Starts and resumptions count as activity by themselves; eager ends and updates only when they
// carry text, so blank ones do not hold off the time-out.
void DeepgramMessageHandler::handle_turn(const platform::FluxTurnInfo& t) {
  using E = platform::FluxTurnEvent;
  switch (t.event) {
    case E::StartOfTurn:
      log::debug(kTarget, "🎤[Turn {}] Started", t.turn_index);
      activity();
      return;
    case E::EndOfTurn:
      log::debug(kTarget, "✅[Turn {}] Final transcript: {} (confidence: {:.2f})", t.turn_index,
                 t.transcript, t.end_of_turn_confidence);
      // The timeline takes a start and a length: a window from 4.0 to 6.5 is passed as 4.0 and
      // 2.5. A repeat returns before both the publish and the activity signal.
      if (timeline_->place_turn(t.audio_window_start, t.audio_window_end - t.audio_window_start)
              .repeat) {
        log::debug(kTarget, "[Turn {}] repeats audio answered before a reconnect, skipped",
                   t.turn_index);
        return;
      }
      bus_->publish(records::VoiceModeTranscription{t.transcript});
      log::debug(kTarget, "Published voice transcript to EventBus (length: {} chars)",
                 t.transcript.size());
      activity();
      return;
    case E::EagerEndOfTurn:
      log::debug(kTarget, "⚡[Turn {}] Eager End: {}", t.turn_index, t.transcript);
      if (!is_blank(t.transcript)) activity();
      return;
    case E::TurnResumed:
      log::debug(kTarget, "▶️[Turn {}] Resumed", t.turn_index);
      activity();
      return;
    case E::Update:
      if (!is_blank(t.transcript)) activity();
      return;
    case E::Unknown:
      // The level is tested first, so that events nobody would see do not use up the limiter's
      // allowance.
      if (!log::enabled(log::Level::Trace, kTarget)) return;
      if (auto v = check(unknown_event_limiter_); v.allowed)
        log::trace(kTarget, "Received unknown turn event: {} ({} more suppressed)", t.event_name,
                   v.suppressed);
      return;
  }
}

// Each branch, the fatal error included, ends in the same default result; rejected settings and
// fatal errors reach the log and not the caller.
asio::awaitable<TranscriptionResult> DeepgramMessageHandler::handle_flux_message(
    const platform::FluxMessage& message) {
  if (auto* m = std::get_if<platform::FluxConnected>(&message)) {
    log::debug(kTarget, "🔌 Flux session connected: request_id={} sequence_id={}", m->request_id,
               m->sequence_id);
  } else if (auto* t = std::get_if<platform::FluxTurnInfo>(&message)) {
    handle_turn(*t);
  } else if (auto* f = std::get_if<platform::FluxConfigureFailure>(&message)) {
    log::warn(kTarget,
              "⚠️ Flux configure rejected (request_id={} seq {}); session continues with prior "
              "settings",
              f->request_id, f->sequence_id);
  } else if (auto* e = std::get_if<platform::FluxFatalError>(&message)) {
    log::error(kTarget, "❌ Flux fatal error (seq {}): {} - {}", e->sequence_id, e->code,
               e->description);
  } else if (log::enabled(log::Level::Trace, kTarget)) {
    if (auto v = check(non_turn_limiter_); v.allowed)
      log::trace(kTarget, "Received non-turn response: {} ({} more suppressed)",
                 platform::debug_text(message), v.suppressed);
  }
  co_return TranscriptionResult{};
}

}  // namespace desktop::services::transcription
