/*
 * Carries events from the in-process bus to the page in the main window as named JSON messages.
 * start() subscribes and spawns run(), which waits in each turn for either the next event or the
 * shutdown signal. An event goes through to_web_event, where ToWeb picks the name and payload or
 * gives nothing for an internal variant. Conversion happens on the task's strand and only
 * emit_to_main_window is queued to the main thread, so the loop never learns whether an emit
 * succeeded. stop() only signals; the task ends by itself and releases what it owns.
 */
#include "services/web_emitter/webview_emitter.h"

#include <charconv>
#include <cmath>
#include <random>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/log.h"
#include "runtime/task_strand.h"
#include "records/transcript_segment.h"

using desktop::records::AppEvent;
using desktop::records::AudioCaptureError;
using desktop::records::AudioLevels;
using desktop::records::BandLevels;
using desktop::records::CaptureInputMuted;
using desktop::records::CaptureInputRecovered;
using desktop::records::CaptureInputSilent;
using desktop::records::CaptureInputUnmuted;
using desktop::records::CapturePrimaryLost;
using desktop::records::CaptureStatusChanged;
using desktop::records::DeepLinkAuthCallback;
using desktop::records::DeepLinkNavigation;
using desktop::records::DeviceChanged;
using desktop::records::MicrophonePermissionLost;
using desktop::records::MicrophoneRecoveryFailed;
using desktop::records::MicrophoneStateChanged;
using desktop::records::MicrophoneStreamRecovered;
using desktop::records::NoTranscriptionsProcessed;
using desktop::records::RestartAudioStream;
using desktop::records::SystemAudioPermissionLost;
using desktop::records::TranscriptionSegment;
using desktop::records::TranscriptSegmentsUpdated;
using desktop::records::UpdateAvailable;
using desktop::records::UpdateStartFromTray;
using desktop::records::VoiceModeTranscription;

namespace desktop::services::web_emitter {

namespace {

using namespace event_bus;
// Payloads keep their keys in declared order, as the command answers do.
using json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "desktop_lib::services::web_emitter::webview_emitter";
constexpr std::string_view kMainWindow = "main";

// An empty optional becomes an explicit null, so its key stays in the payload instead of
// disappearing.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// A single-precision value as the JSON number of its shortest single-precision form: 0.1f
// reaches the page as 0.1, not as the double 0.10000000149011612.
json single(float value) {
  // JSON has no form for NaN or infinity, so they become null here, before the text round trip
  // could read them back as a double.
  if (!std::isfinite(value)) return nullptr;
  // "{}" prints the fewest digits that still identify the float, and reading them as a double
  // gives a number that is written with those same digits. For 0.7f the text is "0.7", while plain
  // widening would carry 0.699999988079071.
  auto text = fmt::format("{}", value);
  double shortest = 0;
  std::from_chars(text.data(), text.data() + text.size(), shortest);  // locale-independent
  return shortest;
}

json levels(const BandLevels& bands) {
  json out = json::array();
  for (float band : bands) out.push_back(single(band));
  return out;
}

// A variant without data sends an empty object, not null, so its payload is still an object.
WebEvent unit(std::string name) {
  return {std::move(name), json::object()};
}

// A segment in the order of its record; a text that is not valid UTF-8 fails the conversion, as
// it would when the payload is written.
json segment(const records::TranscriptSegment& segment) {
  std::string text;
  records::serialize_transcript_segment(segment, text);
  // The bytes are U+FFFD, which may stand in for invalid input but may also be a genuine character
  // of the text. Only dump() can tell: it throws on invalid UTF-8, and to_web_event catches that.
  // Its result is not needed, hence the cast.
  if (text.find("\xEF\xBF\xBD") != std::string::npos) (void)segment.serialize().dump();
  // Parsing into the ordered type keeps the keys in the order in which the record wrote them.
  return json::parse(text);
}

// One overload per forwarded variant; the generic one marks the internal ones.
struct ToWeb {
  std::optional<WebEvent> operator()(const UpdateAvailable& e) const {
    // The value itself is the payload, not wrapped in an object, so an absent value makes the
    // whole payload null.
    return WebEvent{"desktop_update_available", or_null(e.value)};
  }
  std::optional<WebEvent> operator()(const UpdateStartFromTray&) const {
    return unit("update:start_from_tray");
  }
  std::optional<WebEvent> operator()(const DeepLinkAuthCallback& e) const {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object,
    // with its keys in the order written here.
    return WebEvent{"deep-link-auth-callback",
                    {{"code", e.code}, {"exchangeChallenge", or_null(e.exchange_challenge)}}};
  }
  std::optional<WebEvent> operator()(const DeepLinkNavigation& e) const {
    return WebEvent{"deep-link",
                    {{"path", e.path},
                     {"queryString", or_null(e.query_string)},
                     {"fragment", or_null(e.fragment)}}};
  }
  std::optional<WebEvent> operator()(const CaptureStatusChanged& e) const {
    return WebEvent{"capture_status_changed",
                    {{"isCapturing", e.is_capturing},
                     {"meetingId", or_null(e.meeting_id)},
                     {"mode", or_null(e.mode)},
                     {"deviceName", or_null(e.device_name)}}};
  }
  std::optional<WebEvent> operator()(const AudioLevels& e) const {
    // "system" is null when that source has no levels, which differs from an array of zeros for
    // silence.
    return WebEvent{
        "audio_levels",
        {{"bands", levels(e.bands)}, {"system", e.system ? levels(*e.system) : nullptr}}};
  }
  std::optional<WebEvent> operator()(const AudioCaptureError& e) const {
    return WebEvent{"audio_capture_error",
                    {{"errorType", e.error_type},
                     {"userMessage", e.user_message},
                     {"errorCode", or_null(e.error_code)}}};
  }
  std::optional<WebEvent> operator()(const MicrophoneStateChanged& e) const {
    return WebEvent{"mic_state_changed",
                    {{"current_state", name_of(e.current_state)},
                     {"last_state", name_of(e.last_state)},
                     {"device_name", e.device_name},
                     {"device_manufacturer", e.device_manufacturer}}};
  }
  std::optional<WebEvent> operator()(const MicrophoneStreamRecovered&) const {
    return unit("mic_recovered");
  }
  std::optional<WebEvent> operator()(const MicrophoneRecoveryFailed& e) const {
    // Shares its event name with AudioCaptureError, so the page gets both under one name and can
    // tell this one by the fixed errorType. The three keys must therefore stay the same in both
    // overloads.
    return WebEvent{"audio_capture_error",
                    {{"errorType", "mic_recovery_failed"},
                     {"userMessage", "Microphone unavailable: " + e.reason +
                                         ". Kestrum keeps retrying; check your device connection."},
                     {"errorCode", nullptr}}};
  }
  std::optional<WebEvent> operator()(const CaptureInputSilent& e) const {
    return WebEvent{"capture_input_silent",
                    {{"kind", web_name_of(e.kind)}, {"silentSecs", e.silent_secs}}};
  }
  std::optional<WebEvent> operator()(const CaptureInputRecovered&) const {
    return unit("capture_input_recovered");
  }
  std::optional<WebEvent> operator()(const CaptureInputMuted& e) const {
    return WebEvent{"capture_input_muted", {{"deviceName", or_null(e.device_name)}}};
  }
  std::optional<WebEvent> operator()(const CaptureInputUnmuted&) const {
    return unit("capture_input_unmuted");
  }
  std::optional<WebEvent> operator()(const SystemAudioPermissionLost&) const {
    return unit("system-audio-permission-lost");
  }
  std::optional<WebEvent> operator()(const MicrophonePermissionLost&) const {
    return unit("mic-permission-lost");
  }
  std::optional<WebEvent> operator()(const TranscriptionSegment& e) const {
    return WebEvent{"transcript_segment", segment(e.segment)};
  }
  std::optional<WebEvent> operator()(const TranscriptSegmentsUpdated& e) const {
    // The payload is a bare array, empty when there are no segments. If one segment fails to
    // convert, the exception leaves the loop and the whole event is dropped, not just that
    // segment.
    json segments = json::array();
    for (const auto& s : e.segments) segments.push_back(segment(s));
    return WebEvent{"transcript_segments_updated", std::move(segments)};
  }
  std::optional<WebEvent> operator()(const VoiceModeTranscription& e) const {
    return WebEvent{"voice_mode_transcription", {{"transcript", e.transcript}}};
  }
  std::optional<WebEvent> operator()(const RestartAudioStream&) const {
    return unit("mic_stream_restarted");
  }
  std::optional<WebEvent> operator()(const CapturePrimaryLost& e) const {
    return WebEvent{"capture_primary_lost", {{"meetingId", e.meeting_id}}};
  }
  std::optional<WebEvent> operator()(const DeviceChanged& e) const {
    return WebEvent{"mic_device_changed",
                    {{"device_id", e.value.device_id},
                     {"device_name", e.value.device_name},
                     {"is_input", e.value.is_input},
                     {"is_default", e.value.is_default}}};
  }
  std::optional<WebEvent> operator()(const NoTranscriptionsProcessed& e) const {
    return WebEvent{"no_transcriptions_processed", {{"meetingId", e.meeting_id}}};
  }

  // At an equal match overload resolution prefers a non-template, so this one takes just the
  // variants without an overload of their own. A variant newly added to AppEvent therefore
  // compiles without a change here and is not forwarded until it gets its overload.
  template <class Internal>
  std::optional<WebEvent> operator()(const Internal&) const {
    return std::nullopt;
  }
};

}  // namespace

std::optional<WebEvent> to_web_event(const AppEvent& event) {
  // Only JSON errors are turned into nullopt; any other exception passes on to the caller.
  try {
    return std::visit(ToWeb{}, event);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a record that does not convert is treated like an internal event
  }
}

void emit_to_main_window(shell::AppHandle& app, const std::string& name,
                         const nlohmann::ordered_json& payload) {
  auto status = app.emit_to(kMainWindow, name, payload);
  // A failure ends here: it is logged, the event is not sent again, and the caller gets no result.
  if (!status) {
    log::warn(kTarget, "Failed to emit {} to frontend: {}", name, status.error());
  } else if (name != "audio_levels") {  // up to every 55 ms while capturing
    log::debug(kTarget, "Emitted {} to main window", name);
  }
}

namespace {

using boost::asio::awaitable;

// What one turn of the loop below woke for; both sides of its select give this, so the select
// is instantiated once for either order of its operands.
struct Next {
  // run() looks at this first. When it is false, an empty event means that the bus has closed.
  bool stopping = false;
  std::optional<AppEvent> event;
};

// Holds the subscription by reference, so the subscription must outlive this coroutine; run()
// keeps it in its own frame for that.
awaitable<Next> next_event(EventSubscription& subscription) {
  auto event = co_await subscription.recv();
  co_return Next{false, std::move(event)};
}

// Readiness only: this side loses on every event, and a cancelled ready() ends without an
// exception.
template <class ShutdownReceiver>
awaitable<Next> next_shutdown(ShutdownReceiver& shutdown) {
  co_await shutdown.ready();
  co_return Next{true, std::nullopt};
}

// Everything is taken by value because the task is detached and runs on after start() has
// returned. The coroutine frame owns the subscription and the receiver until the loop ends.
template <class ShutdownReceiver>
awaitable<void> run(std::shared_ptr<shell::AppHandle> app,
                    std::unique_ptr<EventSubscription> subscription, ShutdownReceiver shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  log::info(kTarget, "✅ WebEmitter started, listening to EventBus");
  // One generator serves the whole task; each turn uses only the lowest bit of its next number.
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    // Neither side has priority: the order of the operands decides which wins when both are
    // ready, so flip it. The loser is cancelled without consuming anything.
    auto first = next_event(*subscription);
    auto second = next_shutdown(shutdown);
    // Awaitables start only when awaited, so neither side has run yet and swapping them is
    // harmless.
    if (coin() & 1) std::swap(first, second);
    auto either = std::move(first) || std::move(second);
    auto r = co_await std::move(either);
    // Both alternatives are a Next, so the visit need not know which operand won; the stopping
    // flag carries that.
    Next next = std::visit([](Next& n) { return std::move(n); }, r);
    const bool stopping = next.stopping;
    std::optional<AppEvent> event = std::move(next.event);
    if (stopping) {  // a signal, a lag or a closed channel all mean stop
      log::info(kTarget, "WebEmitter received shutdown signal");
      // Events still waiting in the subscription are not forwarded after this.
      break;
    }
    if (!event) {
      log::warn(kTarget, "EventBus closed, stopping WebEmitter");
      break;
    }
    auto web = to_web_event(*event);
    // nullopt stands for an internal variant as well as for a record that failed to convert, so
    // the log line below covers both. Neither ends the loop.
    if (!web) {
      log::warn(kTarget, "Event {} not mapped to frontend (internal-only)", debug_text(*event));
      continue;
    }
    // The job may run after this turn is over, so it owns the converted event and shares the
    // application handle; it refers to nothing in the coroutine frame. The loop goes on without
    // waiting for it.
    app->run_on_main(
        [app, web = std::move(*web)] { emit_to_main_window(*app, web.name, web.payload); });
  }
  log::info(kTarget, "WebEmitter stopped");
}

}  // namespace

// Only the sending half of the channel is kept, and start() makes its own receiver from it. Room
// for one message is enough: the signal has no content, and the loop takes a lag as a stop too.
WebEmitter::WebEmitter(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<EventBus> bus,
                       boost::asio::any_io_executor runtime)
    : app_(std::move(app)),
      bus_(std::move(bus)),
      runtime_(std::move(runtime)),
      shutdown_(runtime::broadcast<Shutdown>(1).first) {}

// Both subscriptions are made while the arguments are evaluated, before the task first runs. Made
// inside run(), they could miss an event or a stop() that follows right after start().
void WebEmitter::start() {
  // On a strand, so that the select above never takes from both sides.
  boost::asio::co_spawn(runtime::make_task_strand(runtime_),
                        run(app_, bus_->subscribe(), shutdown_.subscribe()), boost::asio::detached);
}

void WebEmitter::stop() {
  // The task is not awaited, so an event it has already taken can still reach the page after this
  // returns.
  shutdown_.send(Shutdown{});
}

}  // namespace desktop::services::web_emitter
