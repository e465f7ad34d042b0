/*
 * Runs whole worker sessions on their own thread and checks what they do to the transcription
 * client, the overlay, the devices and the shared capture state. A test usually starts a session,
 * publishes events and then reads the fakes and the log. publish() sends a barrier event behind
 * each event, so its effects are in place when it returns. An event that ends the session goes
 * through events->publish() and finish() instead, since an ended session would not answer the
 * barrier. The capture state outlives a session, so tests with several sessions set its fields
 * again between them.
 */
#include "audio/manager/worker.h"

#include "audio/manager/system_audio/callback.h"
#include "audio/manager/worker_fixture.h"

namespace desktop::audio::manager {
namespace {

using pelda::PeldaState;
using services::transcription::TranscriptionMode;

struct Worker : WorkerFixture {};

// Only the exact prefix "Bearer " is cut from a token: "Bearer tok-1" is sent as "tok-1", "bearer
// tok-2" whole, and "Bearer " as an empty string. A failed token lookup leaves the token unset but
// does not stop the session. The mode is case-sensitive for system audio: "chat" runs on the
// microphone alone, while "Chat" also captures the output.
TEST_F(Worker, ModeAndTokenDecideTheSpeechSettingsTheProcessorAndSystemAudio) {
  struct Case {
    std::string mode;
    Result<std::string> token;
    std::string url;
    TranscriptionMode speech;
    std::optional<std::string> sent_token;
    bool system_audio;
  };
  // The session turns the wss scheme of the configured endpoint into https and adds a path chosen
  // by the mode.
  const std::string notes = "https://speech.example.test/transcription/notes/";
  const std::string chat = "https://speech.example.test/transcription/chat/";
  const std::vector<Case> cases = {
      {"notes", std::string("Bearer tok-1"), notes, TranscriptionMode::Notes, "tok-1", true},
      {"test", std::string("bearer tok-2"), notes, TranscriptionMode::Chat, "bearer tok-2", true},
      {"chat", std::string("Bearer "), chat, TranscriptionMode::Chat, "", false},
      {"voice", std::string("tok-3"), chat, TranscriptionMode::Voice, "tok-3", true},
      {"Chat", Err(std::string("cookie gone")), chat, TranscriptionMode::Chat, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // start() waits for a log line that each session writes. Left over from the previous session,
    // that line would let start() return before the new one is ready.
    logs.clear();
    tokens->answer(c.token);
    client->set_running(false);
    state->lock()->is_transcriber = true;  // replayed: the client gets the settings at once
    start(c.mode);
    ASSERT_TRUE(wait_until([&] { return client->is_running(); }));
    auto config = client->stored_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->url, c.url);
    EXPECT_EQ(config->mode, c.speech);
    EXPECT_EQ(config->token, c.sent_token);
    EXPECT_FALSE(config->use_default_endpoint);
    EXPECT_EQ(logs.contains("Could not get auth token: cookie gone", log::Level::Warn),
              !c.token.ok());
    EXPECT_EQ(logs.contains("Skipping system audio (mic_only mode)"), !c.system_audio);
    EXPECT_EQ(logs.contains("Starting chat mode audio processing (mic only)"), c.mode == "chat");
    EXPECT_EQ(logs.contains("Chat mode: auto-starting transcription"), c.mode == "chat");
    stop();
  }
}

// Without the role, a session only stores the client's settings. A role that was set before the
// session began has no event left to announce it, so the worker must read it from the state at
// startup.
TEST_F(Worker, RoleSetBeforeTheSessionIsReplayedOnceAndUnsetStreamsNothing) {
  start();
  sync();
  EXPECT_EQ(client->starts(), 0);
  EXPECT_TRUE(logs.contains("Transcription config stored, waiting for set_transcriber_role(true)"));
  EXPECT_FALSE(logs.contains("TKQ-2845 replay"));
  stop();

  logs.clear();
  state->lock()->is_transcriber = true;
  start();
  // The barrier gives a second, unwanted start time to show up before the count is checked.
  sync();
  EXPECT_EQ(client->starts(), 1);
  EXPECT_EQ(logs.count(
                "🎙️ Transcriber role already set — starting transcription (TKQ-2845 replay)",
                log::Level::Info),
            1u);
  stop();
}

TEST_F(Worker, RoleChangesStartAndStopTheClientWhileCaptureGoesOn) {
  start();
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"fake:mic"}));
  publish(records::TranscriberRoleChanged{true});
  EXPECT_EQ(client->starts(), 1);
  EXPECT_TRUE(client->is_running());
  // A repeated role is a no-op in both directions: after true, true, false, false the client has
  // been started once and stopped.
  publish(records::TranscriberRoleChanged{true});
  publish(records::TranscriberRoleChanged{false});
  publish(records::TranscriberRoleChanged{false});
  EXPECT_EQ(client->starts(), 1);
  EXPECT_FALSE(client->is_running());
  EXPECT_TRUE(in_order({"🎯 Received TranscriberRoleChanged event: is_transcriber=true",
                        "🎙️ Resuming transcription (becoming transcriber)",
                        "✅ Transcription resumed successfully",
                        "Transcription already running, no action needed",
                        "⏸️ Pausing transcription (becoming backup capturer)",
                        "✅ Transcription paused, audio capture continues",
                        "Transcription already stopped, no action needed"}));

  // A refused start is logged as an error and the session lives on, so the normal stop below must
  // still work and close the microphone.
  client->fail_starts_with(
      services::transcription::TranscriptionClientError::connection_failed("refused"));
  publish(records::TranscriberRoleChanged{true});
  EXPECT_TRUE(logs.contains("Failed to resume transcription: ", log::Level::Error));
  stop();
  EXPECT_TRUE(microphone_closed());
}

TEST_F(Worker, ChatModeStartsAtOnceAndARoleChangePausesAndResumesIt) {
  start("chat");
  // Read right after start() without a barrier: in chat mode the client is started before the
  // session reports that it waits for events, and without any role set.
  EXPECT_EQ(client->starts(), 1);
  publish(records::TranscriberRoleChanged{false});
  EXPECT_FALSE(client->is_running());
  publish(records::TranscriberRoleChanged{true});
  EXPECT_EQ(client->starts(), 2);
  EXPECT_TRUE(client->is_running());
  // Only the microphone is opened: no loopback stream on the output.
  for (const auto& stream : host->streams()) EXPECT_NE(stream->endpoint, "spk");
  stop();
}

// The default input fails to open, so the worker falls back to the other one. It must announce
// that device and also watch its mute switch, not that of the default.
TEST_F(Worker, AnInputOtherThanTheDefaultIsAnnouncedAndBoundForMute) {
  opener->fail("fake:mic", "device busy");
  start();
  auto changed = events->events_of<records::DeviceChanged>();
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.front().value, (records::DeviceInfo{"fake:usb", "USB Mic", true, false}));
  // The mute monitor binds in the background. Muting before its watcher is attached would not test
  // that a change is noticed.
  ASSERT_TRUE(wait_until([&] { return host->watchers_attached() == 1; }));
  host->set_muted("usb", true);
  ASSERT_TRUE(wait_until([&] { return state->lock()->os_muted; }));
  stop();
  // The device itself is still muted here. The flag is cleared because the session that kept it up
  // to date has ended.
  EXPECT_FALSE(state->lock()->os_muted);
}

TEST_F(Worker, NoInputAtAllIsLoggedAndTheSessionRunsOn) {
  opener->fail("fake:mic", "device busy");
  opener->fail("fake:usb", "unplugged");
  start();
  EXPECT_TRUE(
      logs.contains("❌ Microphone capture could not start: no input device could be "
                    "opened (2 tried)",
                    log::Level::Error));
  // Role events are still handled without a microphone, so the client can start.
  publish(records::TranscriberRoleChanged{true});
  EXPECT_TRUE(client->is_running());
  stop();
  EXPECT_TRUE(logs.contains("Audio worker task shutting down"));
}

// After missed events the worker cannot know what changed, so it compares the shared state with
// what it last acted on. The fields are therefore written directly here, with no event of their
// own.
TEST_F(Worker, EventsMissedWhileRunningBringsRoleAndMuteInLine) {
  start();
  // The monitor should be bound before the flag is set by hand, so that its setup does not run at
  // the same time.
  ASSERT_TRUE(wait_until([&] { return host->watchers_attached() == 1; }));
  {
    auto fields = state->lock();
    fields->is_transcriber = true;
    fields->os_muted = true;
  }
  publish(records::EventsMissed{300});
  EXPECT_TRUE(logs.contains("⚠️ AudioWorker missed 300 events", log::Level::Warn));
  EXPECT_TRUE(client->is_running());
  ASSERT_EQ(overlay->sent().size(), 1u);
  EXPECT_EQ(overlay->sent()[0].payload.title, "Your microphone is muted");

  state->lock()->os_muted = false;
  publish(records::EventsMissed{1});
  EXPECT_EQ(overlay->sent().size(), 2u);  // the unmute restores the capture
  // Nothing changed since the last look, so a further miss must not send the overlay a second
  // restore.
  publish(records::EventsMissed{1});
  EXPECT_EQ(overlay->sent().size(), 2u);
  stop();
}

TEST_F(Worker, EventsMissedAfterTheCaptureStoppedEndsTheSessionQuietly) {
  start();
  // Drops what was published during startup, so the list of names at the end shows only what came
  // after it.
  events->clear();
  state->lock()->is_running = false;
  events->publish(records::EventsMissed{2});
  finish();
  EXPECT_TRUE(
      logs.contains("🛑 Capture is no longer running after missing 2 events — treating as "
                    "a dropped StopCapture and shutting down worker",
                    log::Level::Warn));
  EXPECT_EQ(events->names(), std::vector<std::string>{"EventsMissed"});  // nothing of its own
}

TEST_F(Worker, ASpeechFailureEndsTheSessionAndClearsTheCapture) {
  // Notes has to come first: start() writes only other modes into the state, and the failure
  // empties the mode. A later notes pass would run with none set.
  for (const std::string mode : {"notes", "chat"}) {
    SCOPED_TRACE(mode);
    logs.clear();
    events->clear();
    {
      auto fields = state->lock();
      fields->is_running = true;
      fields->meeting_id = "m-1";
      // The role makes this session start the client. Without that, the failure would count as
      // stale and be ignored.
      fields->is_transcriber = true;
    }
    // The overlay is shared by both passes, so messages are counted from here.
    const auto sent_before = overlay->sent().size();
    start(mode);
    events->publish(records::TranscriptionError{"gave up after 10 attempts"});
    finish();
    auto fields = state->copy();
    EXPECT_FALSE(fields.is_running);
    EXPECT_FALSE(fields.meeting_id);
    EXPECT_FALSE(fields.mode);
    EXPECT_TRUE(fields.is_transcriber);  // nothing else changes
    auto status = events->events_of<records::CaptureStatusChanged>();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], records::CaptureStatusChanged{});
    EXPECT_TRUE(in_order({"❌ Transcription service failed: gave up after 10 attempts",
                          "🛑 Stopping capture due to transcription service failure",
                          "📡 Published CaptureStatusChanged event (transcription failure)"}));
    auto sent = overlay->sent();
    if (mode == "notes") {
      ASSERT_EQ(sent.size(), sent_before + 1);
      EXPECT_EQ(sent.back(), (pelda::PeldaStateUpdate{PeldaState::CrescentIdle, {}}));
    } else {
      EXPECT_EQ(sent.size(), sent_before);
      EXPECT_TRUE(
          logs.contains("Skipping pelda update for non-notes mode on transcription "
                        "failure: chat"));
    }
  }
}

// The previous session's speech task may still publish while its runtime drains.
TEST_F(Worker, ASpeechFailureBeforeThisSessionStartedTheClientIsStale) {
  start();
  // The barrier inside publish() also proves that the session still handles events after the stale
  // failure.
  publish(records::TranscriptionError{"old session"});
  EXPECT_TRUE(logs.contains("old session", log::Level::Warn));
  EXPECT_FALSE(thread.is_finished());
  EXPECT_TRUE(state->lock()->is_running);
  EXPECT_TRUE(events->events_of<records::CaptureStatusChanged>().empty());

  // Once this session has started the client, the same kind of event is its own failure and ends
  // it.
  publish(records::TranscriberRoleChanged{true});
  events->publish(records::TranscriptionError{"this session"});
  finish();
  EXPECT_FALSE(state->lock()->is_running);
}

// The worker sends a warning only over a state it may replace, and takes back only a warning it
// sent itself. So a meeting prompt is left alone, and a recovery after it sends nothing even if a
// warning is on screen by then. Mute ranks above silence: while muted, neither silence nor
// recovery changes the overlay, and only the unmute restores it.
TEST_F(Worker, CaptureInputNoticesFollowWhatTheOverlayWasLastTold) {
  // A step that changes the overlay from outside the worker. Its own type tells it apart from an
  // event in the variant.
  struct Show {
    PeldaState state;
  };
  using Step = std::variant<records::AppEvent, Show>;
  const records::AppEvent silent = records::CaptureInputSilent{records::SilenceKind::ExactZero, 30};
  const records::AppEvent low = records::CaptureInputSilent{records::SilenceKind::LowLevel, 30};
  const records::AppEvent muted = records::CaptureInputMuted{"Desk Mic"};
  const records::AppEvent recovered = records::CaptureInputRecovered{};
  const records::AppEvent unmuted = records::CaptureInputUnmuted{};
  struct Case {
    std::string name;
    std::string mode;
    std::vector<Step> steps;
    // What the worker sent: the state and the title of each message.
    std::vector<std::pair<PeldaState, std::optional<std::string>>> sent;
  };
  const auto warning = PeldaState::PanelCaptureWarning;
  const auto in_meeting = PeldaState::ExpandedInMeeting;
  const std::vector<Case> cases = {
      {"silence then recovery",
       "notes",
       {Show{in_meeting}, silent, recovered},
       {{warning, "No sound from your microphone"}, {in_meeting, std::nullopt}}},
      {"low level", "notes", {Show{in_meeting}, low}, {{warning, "Your microphone is silent"}}},
      {"silence over a meeting prompt",
       "notes",
       {Show{PeldaState::PanelScheduledEngagementStart}, silent, Show{warning}, recovered},
       {}},
      {"mute outranks silence",
       "notes",
       {Show{in_meeting}, muted, silent, recovered, unmuted},
       {{warning, "Your microphone is muted"}, {in_meeting, std::nullopt}}},
      {"mute replaces a silence notice",
       "notes",
       {Show{in_meeting}, silent, muted, recovered, unmuted},
       {{warning, "No sound from your microphone"},
        {warning, "Your microphone is muted"},
        {in_meeting, std::nullopt}}},
      {"recovery after the overlay moved on clears the notice",
       "notes",
       {Show{in_meeting}, silent, Show{PeldaState::PanelScheduledEngagementStart}, recovered,
        Show{warning}, recovered},
       {{warning, "No sound from your microphone"}}},
      {"an overlay in no known state takes the notice",
       "notes",
       {silent, Show{warning}, recovered},
       {{warning, "No sound from your microphone"}, {in_meeting, std::nullopt}}},
      {"other modes send nothing", "chat", {silent, muted, unmuted, recovered}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an overlay that was told nothing yet, and it must be in place before start()
    // hands it to the worker. Otherwise the last state of one case would decide the next.
    overlay = std::make_shared<fakes::FakePeldaSink>(journal);
    // start() leaves the field alone for notes, so it is set here for every case.
    state->lock()->mode = c.mode;
    logs.clear();
    start(c.mode);
    std::vector<std::size_t> shown;  // indexes of our own Show sends, left out below
    for (const auto& step : c.steps) {
      if (auto* s = std::get_if<Show>(&step)) {
        // The current size is the index the coming send will get. This holds because publish() has
        // waited for the worker's own sends. In the first case Show takes index 0, and the warning
        // and the restore at 1 and 2 are what gets compared.
        shown.push_back(overlay->sent().size());
        show(s->state);
      } else {
        publish(std::get<records::AppEvent>(step));
      }
    }
    std::vector<std::pair<PeldaState, std::optional<std::string>>> sent;
    const auto all = overlay->sent();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (std::find(shown.begin(), shown.end(), i) == shown.end())
        sent.emplace_back(all[i].state, all[i].payload.title);
    EXPECT_EQ(sent, c.sent);
    if (c.mode != "notes") {
      EXPECT_FALSE(logs.contains("[PeldaIPC]"));
    }
    stop();
  }
}

TEST_F(Worker, ShutdownRunsInItsOrderAndLeavesNothingRunning) {
  state->lock()->is_transcriber = true;
  start();
  ASSERT_TRUE(client->is_running());
  // Startup may have stopped the client already, so only the calls made during shutdown are
  // counted. There are two of them, and the client must accept a stop when it is no longer
  // running.
  const int stops_before = client->stops();
  stop();
  EXPECT_TRUE(
      in_order({"🛑 Received StopCapture event, shutting down worker",
                "❌ Shutting down audio session with managers",
                "Sent stop signal to system-audio polling task", "Transcription client stopped",
                "❌ Shutting down audio session", "🔧 Dropped mic_tx sender - mic channel will close",
                "🔧 Dropped sys_tx sender - system audio channel will close",
                "processor exited cleanly", "Audio worker task shutting down"}));
  EXPECT_EQ(client->stops() - stops_before, 2);
  EXPECT_FALSE(client->is_running());
  EXPECT_TRUE(microphone_closed());
  // The slot is shared by all sessions in the process. If it stayed active, the next session would
  // take system audio for running and open no loopback.
  EXPECT_FALSE(system_audio::poller_stop_slot().active());
}

// An endpoint that never finishes unbinding must not hold up the shutdown: the monitor is given up
// and the processor still exits normally. The test does not advance the virtual clock, so the
// two-second limit cannot depend on it. The fixture's destructor releases the hanging call.
TEST_F(Worker, AMuteMonitorThatCannotUnbindIsAbandonedAfterTwoSeconds) {
  start();
  host->set_hang_on_detach(true);
  stop();
  EXPECT_TRUE(logs.contains("OS mute monitor abandoned after 2s: the endpoint did not unbind",
                            log::Level::Warn));
  EXPECT_TRUE(logs.contains("processor exited cleanly"));
}

// The shutdown has two stages here. The session waits 500 ms for the processor, then the worker
// thread ends while a separate drain thread keeps the runtime alive for up to 5 s. During that
// time the processor goes on taking audio from the kept sender.
TEST_F(Worker, AProcessorThatOutlivesTheShutdownIsDrainedForFiveSeconds) {
  opener->keep_sender();  // the microphone queue never closes: the processor runs on
  start();
  auto kept = opener->kept_sender();
  ASSERT_TRUE(kept);
  events->publish(records::StopCapture{});
  ASSERT_TRUE(logged("🔧 Dropped sys_tx sender"));
  // The 500 ms wait is on the session's clock; the thread then ends at once.
  ASSERT_TRUE(wait_until([&] {
    if (logs.contains("processor still running after 500ms")) return true;
    // Moves in small steps because the test cannot see when the wait begins; one big jump made too
    // early would not count towards it.
    clock->advance(100ms);
    return false;
  }));
  finish();
  const std::vector<float> frames(1024, 0.0f);
  EXPECT_TRUE(kept->try_send(frames).ok());  // still drained by the processor

  // Still within the five seconds, so the processor must be alive. The 200 ms steps below then
  // cross the limit, with real time between them for the drain thread to act.
  clock->advance(4s);
  EXPECT_TRUE(kept->try_send(frames).ok());
  // The drain thread gives up at 5 s and the runtime's shutdown ends the processor.
  EXPECT_TRUE(wait_until([&] {
    if (!kept->try_send(frames).ok()) return true;
    clock->advance(200ms);
    return false;
  }));
}

TEST_F(Worker, ARuntimeThatCannotBeBuiltEndsTheThreadFatally) {
  make_runtime = []() -> std::unique_ptr<runtime::Runtime> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "pthread_create");
  };
  AudioWorker worker(events, state, tokens, overlay, client, "notes", false);
  ThreadAudioWorkerSpawner spawner(environment());
  thread = spawner.spawn(std::move(worker));
  // Joined directly because finish() expects a clean end. start() is avoided too, as it waits for
  // a log line that this worker never writes.
  auto joined = thread.join();
  ASSERT_FALSE(joined.ok());
  EXPECT_NE(joined.error().find("(thread limit or OOM)"), std::string::npos) << joined.error();
  // The runtime is built before any device is touched, so a failure there leaves nothing open.
  EXPECT_TRUE(opener->opened().empty());
}

// Puts the real worker thread under the capture controller, with a runtime factory that throws, so
// that the thread ends before any session exists.
struct WorkerUnderController : fakes::CaptureFixture {
  std::shared_ptr<platform::fake::FakeAudioHost> host =
      std::make_shared<platform::fake::FakeAudioHost>();

  WorkerUnderController() {
    WorkerEnvironment env;
    env.host = host;
    env.make_runtime = []() -> std::unique_ptr<runtime::Runtime> {
      throw std::runtime_error("no threads left");
    };
    real_spawner_ = std::make_shared<ThreadAudioWorkerSpawner>(std::move(env));
    // Made after the spawner is set, so that the controller can pick it up.
    controller_ = make_controller({});
  }
};

// Nothing else resets the capture record of a worker that never ran a session.
TEST_F(WorkerUnderController, AFatalEndOfTheWorkerResetsTheCaptureItOwned) {
  ASSERT_TRUE(start("m-1", "notes"));
  // The start itself succeeds; the worker fails later on its own thread. The controller's cleanup
  // therefore has to be waited for.
  EXPECT_TRUE(wait_until([&] { return !state_->lock()->is_running; }));
  EXPECT_TRUE(wait_until([&] { return worker_handle_->empty(); }));
  EXPECT_TRUE(logs_.contains("audio worker ended on its own"));
  auto fields = state_->copy();
  EXPECT_FALSE(fields.meeting_id);
  EXPECT_FALSE(fields.mode);
  // Here the role is cleared as well, unlike after a speech failure, where the worker leaves it
  // set.
  EXPECT_FALSE(fields.is_transcriber);
}

}  // namespace
}  // namespace desktop::audio::manager
