/*
 * Checks how bus events become webview events: first the mapping alone, then the emitter task that
 * applies it. The mapping tests compare to_web_event with exact names and JSON text, or with no
 * value for internal events. The loop tests publish on a broadcast bus, run the emitter on an
 * io_context by hand and then drain the app handle's main-thread jobs; after that the fake handle
 * holds what the page received. Nothing published before start is forwarded, and stop takes effect
 * when the executor next runs the task. The last test repeats the order check on a thread pool.
 */
#include "services/web_emitter/webview_emitter.h"

#include <chrono>
#include <set>
#include <thread>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/fake_app_handle.h"
#include "services/event_bus/broadcast_event_bus.h"

using desktop::records::ApiError;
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
using desktop::records::CombinedSourcePollFailed;
using desktop::records::DeepLinkAuthCallback;
using desktop::records::DeepLinkNavigation;
using desktop::records::DeviceChanged;
using desktop::records::EventsMissed;
using desktop::records::MicrophoneFramesStarted;
using desktop::records::MicrophonePermissionLost;
using desktop::records::MicrophoneRecoveryAttempt;
using desktop::records::MicrophoneRecoveryFailed;
using desktop::records::MicrophoneState;
using desktop::records::MicrophoneStateChanged;
using desktop::records::MicrophoneStreamRecovered;
using desktop::records::MicrophoneStreamStalled;
using desktop::records::NoTranscriptionsProcessed;
using desktop::records::RestartAudioStream;
using desktop::records::SilenceKind;
using desktop::records::StopCapture;
using desktop::records::SystemAudioPermissionLost;
using desktop::records::TranscriberRoleChanged;
using desktop::records::TranscriptionConnected;
using desktop::records::TranscriptionConnectionDegraded;
using desktop::records::TranscriptionDisconnected;
using desktop::records::TranscriptionError;
using desktop::records::TranscriptionReconnecting;
using desktop::records::TranscriptionSegment;
using desktop::records::TranscriptSegment;
using desktop::records::TranscriptSegmentsUpdated;
using desktop::records::UpdateAvailable;
using desktop::records::UpdateMetadata;
using desktop::records::UpdateStartFromTray;
using desktop::records::VoiceModeTranscription;

namespace desktop::services::web_emitter {
namespace {

using namespace event_bus;
using nlohmann::json;

// Builds a segment in one of two shapes. A score marks it as a duplicate and leaves request_id
// unset; no score gives a request_id and no duplicate mark. Between them the two shapes show that
// an unset request_id or score is left out of the JSON, where other events write null. The numbers
// are exact in binary, so their printed form has no rounding digits.
TranscriptSegment segment(std::string text, std::optional<double> score) {
  TranscriptSegment s;
  s.channel_index = {1};
  s.duration = 2.0;
  s.start = 12.25;
  s.is_final = true;
  s.speech_final = false;
  s.channel.alternatives = {{std::move(text), 0.5}};
  s.is_duplicate = score.has_value();
  s.duplicate_similarity_score = score;
  if (!score) s.request_id = "deepgram-sdk-streaming";
  return s;
}

// The payload is kept as text and not as parsed JSON, so that key order and number format are
// compared too.
struct MappedCase {
  AppEvent event;
  std::string name;
  std::string payload;
};

// Rows repeat a variant where an optional field can be set or empty. An empty string stays "" and
// is not turned into null, as the meetingId rows show. Event names are not unique:
// AudioCaptureError and MicrophoneRecoveryFailed both arrive as audio_capture_error and differ by
// errorType.
TEST(ToWebEvent, MapsEveryForwardedVariantWithExactNamesAndKeys) {
  const std::vector<MappedCase> cases = {
      {UpdateAvailable{}, "desktop_update_available", "null"},
      {UpdateAvailable{UpdateMetadata{"2.0.0", "1.9.0", "2026-01-02T03:04:05Z", std::nullopt}},
       "desktop_update_available",
       R"({"version":"2.0.0","currentVersion":"1.9.0","date":"2026-01-02T03:04:05Z","body":null})"},
      {UpdateStartFromTray{}, "update:start_from_tray", "{}"},
      {DeepLinkAuthCallback{"c0de", std::nullopt}, "deep-link-auth-callback",
       R"({"code":"c0de","exchangeChallenge":null})"},
      {DeepLinkAuthCallback{"c0de", "ch"}, "deep-link-auth-callback",
       R"({"code":"c0de","exchangeChallenge":"ch"})"},
      {DeepLinkNavigation{"/meetings/1", "a=b", std::nullopt}, "deep-link",
       R"({"path":"/meetings/1","queryString":"a=b","fragment":null})"},
      {CaptureStatusChanged{false, std::nullopt, std::nullopt, std::nullopt},
       "capture_status_changed",
       R"({"isCapturing":false,"meetingId":null,"mode":null,"deviceName":null})"},
      {CaptureStatusChanged{true, "", "notes", "Mic"}, "capture_status_changed",
       R"({"isCapturing":true,"meetingId":"","mode":"notes","deviceName":"Mic"})"},
      {AudioLevels{{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}, std::nullopt}, "audio_levels",
       R"({"bands":[0.0,0.25,0.5,0.75,1.0],"system":null})"},
      {AudioLevels{{0.0f, 0.0f, 0.0f, 0.0f, 0.5f}, BandLevels{1.0f, 0.5f, 0.25f, 0.0f, 0.0f}},
       "audio_levels", R"({"bands":[0.0,0.0,0.0,0.0,0.5],"system":[1.0,0.5,0.25,0.0,0.0]})"},
      // Single-precision levels in their shortest single-precision form.
      {AudioLevels{{0.1f, 0.3f, 0.7f, 1e-7f, 0.33333334f},
                   BandLevels{0.2f, 0.9f, 0.0f, 0.0f, 0.0f}},
       "audio_levels",
       R"({"bands":[0.1,0.3,0.7,1e-07,0.33333334],"system":[0.2,0.9,0.0,0.0,0.0]})"},
      {AudioCaptureError{"permission_denied", "No access", 5}, "audio_capture_error",
       R"({"errorType":"permission_denied","userMessage":"No access","errorCode":5})"},
      {AudioCaptureError{"stream_error", "Broke", std::nullopt}, "audio_capture_error",
       R"({"errorType":"stream_error","userMessage":"Broke","errorCode":null})"},
      {MicrophoneStateChanged{MicrophoneState::StreamingAudio, MicrophoneState::Off, "Mic", "Acme"},
       "mic_state_changed",
       R"({"current_state":"StreamingAudio","last_state":"Off","device_name":"Mic",)"
       R"("device_manufacturer":"Acme"})"},
      {MicrophoneStreamRecovered{}, "mic_recovered", "{}"},
      {MicrophoneRecoveryFailed{"device busy"}, "audio_capture_error",
       R"({"errorType":"mic_recovery_failed","userMessage":"Microphone unavailable: device busy. )"
       R"(Kestrum keeps retrying; check your device connection.","errorCode":null})"},
      {MicrophoneRecoveryFailed{""}, "audio_capture_error",
       R"({"errorType":"mic_recovery_failed","userMessage":"Microphone unavailable: . )"
       R"(Kestrum keeps retrying; check your device connection.","errorCode":null})"},
      {CaptureInputSilent{SilenceKind::LowLevel, 60}, "capture_input_silent",
       R"({"kind":"low_level","silentSecs":60})"},
      {CaptureInputSilent{SilenceKind::ExactZero, 5}, "capture_input_silent",
       R"({"kind":"exact_zero","silentSecs":5})"},
      {CaptureInputRecovered{}, "capture_input_recovered", "{}"},
      {CaptureInputMuted{std::nullopt}, "capture_input_muted", R"({"deviceName":null})"},
      {CaptureInputMuted{"Headset"}, "capture_input_muted", R"({"deviceName":"Headset"})"},
      {CaptureInputUnmuted{}, "capture_input_unmuted", "{}"},
      {SystemAudioPermissionLost{}, "system-audio-permission-lost", "{}"},
      {MicrophonePermissionLost{}, "mic-permission-lost", "{}"},
      {TranscriptionSegment{segment("hi", std::nullopt)}, "transcript_segment",
       R"({"channel_index":[1],"duration":2.0,"start":12.25,"is_final":true,"speech_final":false,)"
       R"("channel":{"alternatives":[{"transcript":"hi","confidence":0.5}]},)"
       R"("request_id":"deepgram-sdk-streaming","is_duplicate":false})"},
      {TranscriptSegmentsUpdated{}, "transcript_segments_updated", "[]"},
      {TranscriptSegmentsUpdated{{segment("a", 0.8), segment("b", std::nullopt)}},
       "transcript_segments_updated",
       R"([{"channel_index":[1],"duration":2.0,"start":12.25,"is_final":true,"speech_final":false,)"
       R"("channel":{"alternatives":[{"transcript":"a","confidence":0.5}]},)"
       R"("is_duplicate":true,"duplicate_similarity_score":0.8},)"
       R"({"channel_index":[1],"duration":2.0,"start":12.25,"is_final":true,"speech_final":false,)"
       R"("channel":{"alternatives":[{"transcript":"b","confidence":0.5}]},)"
       R"("request_id":"deepgram-sdk-streaming","is_duplicate":false}])"},
      {VoiceModeTranscription{"hello"}, "voice_mode_transcription", R"({"transcript":"hello"})"},
      {RestartAudioStream{}, "mic_stream_restarted", "{}"},
      {CapturePrimaryLost{"m-1"}, "capture_primary_lost", R"({"meetingId":"m-1"})"},
      {DeviceChanged{{"pulse:alsa_input.usb", "USB Mic", true, false}}, "mic_device_changed",
       R"({"device_id":"pulse:alsa_input.usb","device_name":"USB Mic","is_input":true,)"
       R"("is_default":false})"},
      {NoTranscriptionsProcessed{"m-2"}, "no_transcriptions_processed", R"({"meetingId":"m-2"})"},
  };
  // Collects variant indexes, since several rows can share one variant and the number of rows
  // would prove nothing.
  std::set<std::size_t> variants_covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.event));
    auto web = to_web_event(c.event);
    // Has to end the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(web);
    EXPECT_EQ(web->name, c.name);
    // As written: the keys in declared order.
    EXPECT_EQ(web->payload.dump(), c.payload);
    variants_covered.insert(c.event.index());
  }
  // Fails when a variant loses its last row. A newly forwarded variant needs a row above and a
  // higher number here.
  EXPECT_EQ(variants_covered.size(), 23u);
}

// These events get no web event; the emitter logs them instead of sending them. With the 23
// forwarded variants of the test above, 36 different variants are covered.
TEST(ToWebEvent, InternalVariantsGiveNothing) {
  const std::vector<AppEvent> internal = {
      ApiError{"x"},
      EventsMissed{5},
      MicrophoneStreamStalled{3},
      MicrophoneFramesStarted{},
      MicrophoneRecoveryAttempt{1, 3},
      CombinedSourcePollFailed{"e"},
      TranscriptionConnected{"r"},
      TranscriptionDisconnected{},
      TranscriptionReconnecting{2},
      TranscriptionError{"gone"},
      TranscriptionConnectionDegraded{},
      StopCapture{},
      TranscriberRoleChanged{true},
  };
  // Guards against an entry being dropped from the list unnoticed.
  ASSERT_EQ(internal.size(), 13u);
  for (const auto& event : internal)
    EXPECT_EQ(to_web_event(event), std::nullopt) << debug_text(event);
}

// Fails the emits whose event name is listed; the rest go to the fake.
class FlakyAppHandle : public fakes::FakeAppHandle {
 public:
  // Exact event names, set by the test. It starts empty, so every emit passes through.
  std::set<std::string> failing;
  // A listed event returns before the base class is reached, so it is missing from emitted() as
  // well as reported as failed.
  Status emit_to(std::string_view window, std::string_view event, const json& payload) override {
    if (failing.count(std::string(event))) return Err(std::string("webview gone"));
    return FakeAppHandle::emit_to(window, event, payload);
  }
  // Both ways of emitting need the same check; otherwise a listed event sent with an ordered
  // payload would still succeed.
  Status emit_ordered_to(std::string_view window, std::string_view event,
                         const nlohmann::ordered_json& payload) override {
    if (failing.count(std::string(event))) return Err(std::string("webview gone"));
    return FakeAppHandle::emit_ordered_to(window, event, payload);
  }
};

// Runs the emitter on the test's own thread. No other thread runs the io_context, so after start,
// publish or stop the effects appear once settle() is called.
class WebEmitterLoop : public ::testing::Test {
 protected:
  // Runs the emitter task until it waits, then the main-thread jobs.
  void settle() {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing.
    // Without the restart, a settle() after the task has ended would do nothing.
    io.restart();
    // Runs the handlers that are ready and returns when the task is waiting for an event, where
    // run() would block.
    io.poll();
    // Comes second because the task queues its emits as main-thread jobs while the context is
    // polled; drained first, they would stay queued.
    app->drain_main();
  }
  std::vector<std::string> emitted_names() const {
    std::vector<std::string> names;
    for (const auto& e : app->emitted()) names.push_back(e.event);
    return names;
  }

  fakes::LogCapture logs{log::Level::Debug};
  boost::asio::io_context io;
  std::shared_ptr<FlakyAppHandle> app = std::make_shared<FlakyAppHandle>();
  std::shared_ptr<BroadcastEventBus> bus = std::make_shared<BroadcastEventBus>();
  // Declared last, so it is built after the handle, bus and context it uses and destroyed before
  // them.
  WebEmitter emitter{app, bus, io.get_executor()};
};

// Five events are published and three reach the page, in bus order. The other two are internal and
// each leaves a warning.
TEST_F(WebEmitterLoop, ForwardsInBusOrderToMainAndLogsInternalOnes) {
  emitter.start();
  settle();
  EXPECT_TRUE(logs.contains("✅ WebEmitter started, listening to EventBus", log::Level::Info));
  bus->publish(CaptureStatusChanged{true, "m", "notes", std::nullopt});
  bus->publish(StopCapture{});
  // Published by hand here; in the lag test below the same event comes from the bus itself.
  bus->publish(EventsMissed{5});
  bus->publish(AudioLevels{});
  bus->publish(RestartAudioStream{});
  settle();

  EXPECT_EQ(emitted_names(), (std::vector<std::string>{"capture_status_changed", "audio_levels",
                                                       "mic_stream_restarted"}));
  for (const auto& e : app->emitted()) EXPECT_EQ(e.window_label, "main");
  EXPECT_TRUE(
      logs.contains("Event StopCapture not mapped to frontend (internal-only)", log::Level::Warn));
  EXPECT_TRUE(
      logs.contains("Event EventsMissed { count: 5 } not mapped to frontend "
                    "(internal-only)",
                    log::Level::Warn));
  EXPECT_TRUE(logs.contains("Emitted capture_status_changed to main window", log::Level::Debug));
  // The levels did reach the page, as the names above show; only their debug line is left out.
  EXPECT_FALSE(logs.contains("Emitted audio_levels"));
}

TEST_F(WebEmitterLoop, SurvivesALagAndGoesOnInOrder) {
  emitter.start();
  settle();
  // Nothing settles inside this loop, so the emitter reads none of the events while they pile up.
  // 256 of the 300 survive: the oldest 44, numbers 0 to 43, are lost and reported as one
  // EventsMissed.
  for (std::uint32_t n = 0; n < 300; ++n) bus->publish(CapturePrimaryLost{std::to_string(n)});
  settle();
  EXPECT_TRUE(logs.contains("Event EventsMissed { count: 44 } not mapped", log::Level::Warn));
  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 256u);
  // The survivors are the newest ones without a gap: index 0 holds "44" and index 255 holds "299".
  for (std::size_t i = 0; i < emitted.size(); ++i)
    ASSERT_EQ(emitted[i].payload["meetingId"], std::to_string(44 + i));
  // The subscription has to outlive the lag, so an event published afterwards still arrives.
  bus->publish(CapturePrimaryLost{"after"});
  settle();
  EXPECT_EQ(app->emitted().back().payload["meetingId"], "after");
}

TEST_F(WebEmitterLoop, FailedEmitIsLoggedAndTheNextOneStillGoes) {
  app->failing = {"mic_recovered"};
  emitter.start();
  // There is no settle() after start here, so the test also relies on events being kept for the
  // emitter before its task has first run.
  bus->publish(MicrophoneStreamRecovered{});
  bus->publish(CaptureInputUnmuted{});
  settle();
  EXPECT_TRUE(
      logs.contains("Failed to emit mic_recovered to frontend: webview gone", log::Level::Warn));
  // The failed event is not retried, and the one behind it is not held up.
  EXPECT_EQ(emitted_names(), std::vector<std::string>{"capture_input_unmuted"});
}

TEST_F(WebEmitterLoop, StopEndsTheTaskAndLaterEventsStayOffThePage) {
  emitter.stop();  // before start: nothing happens
  emitter.start();
  settle();
  // Stop only signals the task; its shutdown lines appear once settle() lets it run.
  emitter.stop();
  settle();
  EXPECT_TRUE(logs.contains("WebEmitter received shutdown signal", log::Level::Info));
  EXPECT_TRUE(logs.contains("WebEmitter stopped", log::Level::Info));
  // The bus returns false when nobody is subscribed, which shows that the ended task no longer
  // holds its subscription.
  EXPECT_FALSE(bus->publish(UpdateStartFromTray{}));  // the subscription went with the task
  emitter.stop();                                     // after the end: nothing happens
  settle();
  EXPECT_TRUE(app->emitted().empty());
  // One line for three calls: the stops before the start and after the end add none.
  EXPECT_EQ(logs.count("WebEmitter stopped"), 1u);
}

TEST_F(WebEmitterLoop, EventsBeforeStartAreNeverForwarded) {
  // The bus does not replay old events to a later subscriber, so this one is gone by the time the
  // emitter starts.
  bus->publish(UpdateStartFromTray{});
  emitter.start();
  settle();
  bus->publish(MicrophonePermissionLost{});
  settle();
  EXPECT_EQ(emitted_names(), std::vector<std::string>{"mic-permission-lost"});
}

// A bus whose subscriptions find it already gone.
class ClosedBus : public EventBus {
 public:
  bool publish(AppEvent) override { return false; }
  std::unique_ptr<EventSubscription> subscribe() override {
    // Each way of reading reports at once that no event will come.
    struct Gone : EventSubscription {
      // An empty result from recv means that the bus has closed, not that it is idle; the emitter
      // takes it as its sign to end.
      boost::asio::awaitable<std::optional<AppEvent>> recv() override { co_return std::nullopt; }
      std::optional<AppEvent> try_recv() override { return std::nullopt; }
      void ring_on_event(std::function<void()> ring,
                         std::function<bool(const AppEvent&)>) override {
        // Rings immediately, without asking the filter: no event will follow, so a listener that
        // waited for the ring would otherwise wait forever.
        ring();
      }
    };
    return std::make_unique<Gone>();
  }
};

TEST_F(WebEmitterLoop, ClosedBusEndsTheTask) {
  // A separate emitter on the fixture's context; the fixture's own is not started, so the log
  // lines below come from this one.
  WebEmitter on_closed(app, std::make_shared<ClosedBus>(), io.get_executor());
  on_closed.start();
  settle();
  EXPECT_TRUE(logs.contains("EventBus closed, stopping WebEmitter", log::Level::Warn));
  EXPECT_TRUE(logs.contains("WebEmitter stopped", log::Level::Info));
}

}  // namespace
}  // namespace desktop::services::web_emitter

namespace desktop::services::web_emitter {
namespace {

// On a multi-threaded runtime with a publisher on another thread, the page still sees bus order.
TEST(WebEmitterOnPool, KeepsBusOrderUnderConcurrency) {
  constexpr int kEvents = 200;  // below the bus capacity: none may be lost
  auto app = std::make_shared<fakes::FakeAppHandle>();
  auto bus = std::make_shared<BroadcastEventBus>();
  // With four threads, successive steps of the emitter task may run on different threads, which is
  // where an ordering mistake could show.
  boost::asio::thread_pool pool(4);
  WebEmitter emitter(app, bus, pool.get_executor());
  emitter.start();
  // The subscription exists once the task has published its start; wait for a listener.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Publish returns false until someone listens. The probe is an internal event, so the one that
  // gets through is never emitted and does not disturb the count of 200.
  while (!bus->publish(ApiError{"probe"}) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // A single thread publishes the numbers in rising order, so an event's number is also its
  // expected position.
  std::thread publisher([&] {
    for (int n = 0; n < kEvents; ++n) bus->publish(CapturePrimaryLost{std::to_string(n)});
  });
  // This thread plays the main thread: emits wait until it drains them. The deadline turns a lost
  // event into a failed size check below instead of an endless loop.
  while (app->emitted().size() < kEvents && std::chrono::steady_clock::now() < deadline) {
    app->drain_main();
    std::this_thread::yield();
  }
  // The publisher uses the bus through a reference to a local variable, so it has to finish before
  // the test leaves this scope.
  publisher.join();
  // Stop has to come before the pool's join, which waits for outstanding work: a task still
  // listening to the bus would keep it waiting.
  emitter.stop();
  pool.join();
  auto emitted = app->emitted();
  // Checked first, so that the loop below does not index past the end.
  ASSERT_EQ(emitted.size(), static_cast<std::size_t>(kEvents));
  for (int n = 0; n < kEvents; ++n) ASSERT_EQ(emitted[n].payload["meetingId"], std::to_string(n));
}

}  // namespace
}  // namespace desktop::services::web_emitter
