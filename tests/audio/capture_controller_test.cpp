/*
 * Drives the capture controller through starts, stops, pauses, role changes, workers that end by
 * themselves and reads of transcript segments. The fixture's fakes write each step into one
 * journal, and `steps()` is compared as a whole, so both the order and the absence of extra steps
 * are checked. The controller and the fakes share the state record, the worker handle, the
 * repository slot and the event bus, which the tests read directly or change to set up a case.
 * Starts and stops draw their call numbers from one counter, and a capture remembers the number of
 * the start that owns it. A test clears the journal or the bus after its set-up so that only the
 * steps under test are left.
 */
#include <gtest/gtest.h>

#include <future>
#include <boost/asio/use_future.hpp>

#include "audio/capture_controller.h"
#include "audio/overlay_messages.h"
#include "fakes/capture_fixture.h"
#include "runtime/clock.h"

using desktop::records::CaptureSnapshot;
using desktop::records::CaptureStateSnapshot;

namespace desktop::audio {
namespace {

namespace asio = boost::asio;
namespace pelda = services::pelda_ipc;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using CaptureControllerTest = fakes::CaptureFixture;

// ---- start ----

TEST_F(CaptureControllerTest, NotesStartRunsEveryStepInOrder) {
  // No mode is given here. The record then says `notes`, while the log line keeps the request as
  // it came, with `mode=None`.
  ASSERT_TRUE(start("M-1").ok());

  // The status event goes out only after the worker and the repository are in place, so a listener
  // that reacts to it finds both. The overlay message comes last.
  EXPECT_EQ(steps(),
            (Strings{"keepawake on start capture", "spawn notes", "repo create M-1",
                     "repo start M-1", "publish CaptureStatusChanged", "pelda PanelCaptureIntro"}));
  // Monitoring is polled for with a time limit, so the test does not depend on it having begun by
  // the time `start` returns.
  EXPECT_TRUE(fakes::wait_until([&] { return devices_->starts() == 1; }));

  auto fields = state_->copy();
  EXPECT_TRUE(fields.is_running);
  // A capture begins as backup; it becomes the transcriber only through a later role change.
  EXPECT_FALSE(fields.is_transcriber);
  EXPECT_EQ(fields.owner_call, 1u);
  EXPECT_EQ(fields.meeting_id, "M-1");
  EXPECT_EQ(fields.mode, "notes");
  EXPECT_FALSE(fields.last_stopped_at.has_value());

  ASSERT_EQ(spawner_->spawned().size(), 1u);
  EXPECT_FALSE(spawner_->spawned()[0].mic_only);
  EXPECT_EQ(spawner_->spawned()[0].owner_call, 1u);
  EXPECT_FALSE(worker_handle_->empty());

  ASSERT_EQ(repositories_->created().size(), 1u);
  EXPECT_EQ(repositories_->created()[0]->config(),
            (services::transcript_repo::RepositoryConfig{"M-1", 5, 45, 43200, 300}));
  // The slot must hold the very object that was created, because segment reads and the later stop
  // reach the repository through it.
  EXPECT_EQ(repository_slot_->get(), repositories_->created()[0]);

  EXPECT_EQ(bus_->events_of<records::CaptureStatusChanged>(),
            (std::vector<records::CaptureStatusChanged>{
                {true, std::string("M-1"), std::string("notes"), std::string("Desk Mic")}}));
  EXPECT_TRUE(
      logs_.contains("🎯 start_mixed_capture call #1: meeting_id=Some(\"M-1\"), mode=None, "
                     "skip_intro_panel=None"));
}

TEST_F(CaptureControllerTest, IntroPanelFollowsTheSkipFlag) {
  // An unset flag and `false` both show the intro, and only `true` skips it. Each round stops
  // again, or the next start would be ignored as a repeat for the same meeting.
  for (auto skip : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
    ASSERT_TRUE(start("M", "notes", skip).ok());
    ASSERT_TRUE(stop().ok());
  }
  auto sent = pelda_->sent();
  // Starts land at the even indexes: `sent[0]` for the unset flag, `sent[2]` for `false` and
  // `sent[4]` for `true`. Skipping the intro thus still sends a message, the expanded meeting
  // state without title and subtitle.
  ASSERT_EQ(sent.size(), 6u);  // start, idle after each stop
  const auto expected_intro = build_capture_start_pelda_message(false, std::string("M"));
  EXPECT_EQ(sent[0], expected_intro);
  EXPECT_EQ(sent[2], expected_intro);
  EXPECT_EQ(sent[0].payload.title, "It's always good to mention that you're capturing notes.");
  EXPECT_EQ(sent[0].payload.subtitle, "Agorix never records audio.");
  EXPECT_EQ(sent[4].state, pelda::PeldaState::ExpandedInMeeting);
  EXPECT_FALSE(sent[4].payload.title || sent[4].payload.subtitle);
  EXPECT_EQ(sent[4].payload.capture_mode, "capturing");
  EXPECT_EQ(sent[4].payload.meeting_id, "M");
}

TEST_F(CaptureControllerTest, NotesStartWithoutUsableMeetingIsRefusedBeforeAnyChange) {
  // The last entry is an ideographic space and a no-break space, so the test for a blank id must
  // know Unicode spaces and not just the ASCII ones.
  const std::optional<std::string> refused[] = {std::nullopt, std::string(""), std::string("   "),
                                                std::string("\t\n"), std::string("\u3000\u00a0")};
  for (const auto& meeting : refused) {
    auto result = start(meeting);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "notes capture requires a meeting id");
    result = start(meeting, "notes");
    ASSERT_FALSE(result.ok());
  }
  EXPECT_TRUE(steps().empty());
  // The token factory was not called either, so the meeting id is checked before anything is asked
  // of the main window.
  EXPECT_EQ(token_calls_, 0);
  EXPECT_EQ(state_->state_snapshot(), CaptureStateSnapshot{});
  EXPECT_TRUE(
      logs_.contains("🚫 start_mixed_capture call #1 rejected: notes capture requires a meeting id",
                     log::Level::Warn));

  // Blanks count only in deciding whether the id is empty. An id with other text in it is accepted
  // and kept exactly as given, outer blanks included.
  ASSERT_TRUE(start(" M ").ok());
  EXPECT_EQ(state_->copy().meeting_id, " M ");
}

TEST_F(CaptureControllerTest, ModesOtherThanNotesStartWithoutRepositoryOrOverlay) {
  struct Case {
    std::string mode;
    std::optional<std::string> meeting;
    bool mic_only;
  };
  // The mode is compared exactly: `Notes` with a capital is not the notes mode, and an empty text
  // is not the same as no mode, so neither needs a meeting id. Only `chat` records the microphone
  // alone.
  const Case cases[] = {{"chat", std::nullopt, true},
                        {"voice", std::string("V"), false},
                        {"Notes", std::nullopt, false},
                        {"", std::nullopt, false}};
  for (const auto& c : cases) {
    // The stop at the end of the previous round wrote steps of its own, which must not count
    // towards this case.
    journal_->clear();
    ASSERT_TRUE(start(c.meeting, c.mode).ok()) << c.mode;
    EXPECT_EQ(steps(), (Strings{"keepawake on start capture", "spawn " + c.mode,
                                "publish CaptureStatusChanged"}))
        << c.mode;
    EXPECT_EQ(spawner_->spawned().back().mic_only, c.mic_only) << c.mode;
    EXPECT_EQ(state_->copy().mode, c.mode);
    // The snapshot describes notes captures only. It stays idle here although the record says a
    // capture is running.
    EXPECT_EQ(state_->snapshot(), CaptureSnapshot::idle()) << c.mode;
    ASSERT_TRUE(stop().ok());
  }
  EXPECT_TRUE(repositories_->created().empty());
  EXPECT_TRUE(pelda_->sent().empty());
}

TEST_F(CaptureControllerTest, RepeatForTheRunningMeetingChangesNothing) {
  ASSERT_TRUE(start("M").ok());
  journal_->clear();
  // A repeated start is answered with success, so a caller that asks twice sees no error; only a
  // warning is logged.
  ASSERT_TRUE(start("M").ok());
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(spawner_->spawned().size(), 1u);
  // The repeat used up a call number but did not take over the capture, which still belongs to
  // call 1.
  EXPECT_EQ(state_->copy().owner_call, 1u);
  EXPECT_TRUE(logs_.contains(
      "Mixed capture already running for the same meeting, ignoring duplicate request",
      log::Level::Warn));

  // Two chat starts without a meeting are the same meeting too.
  ASSERT_TRUE(stop().ok());
  ASSERT_TRUE(start(std::nullopt, "chat").ok());
  journal_->clear();
  // Both requests lack a meeting, and two absent ids compare as equal, so this is a repeat and not
  // a switch.
  ASSERT_TRUE(start(std::nullopt, "chat").ok());
  EXPECT_TRUE(steps().empty());
}

TEST_F(CaptureControllerTest, SwitchingMeetingsEndsTheOldCaptureBeforeTheNewOneStarts) {
  ASSERT_TRUE(start("A").ok());
  journal_->clear();
  // The bus is cleared after A has started, so the events counted below belong to the switch
  // alone.
  bus_->clear();
  ASSERT_TRUE(start("B").ok());

  // StopCapture ends worker A; it is joined and repository A makes its final save before
  // anything of B is built. Keep-awake and monitoring stay on throughout.
  EXPECT_EQ(steps(),
            (Strings{"publish StopCapture", "repo stop A", "repo final save A",
                     "keepawake on start capture", "spawn notes", "repo create B", "repo start B",
                     "publish CaptureStatusChanged", "pelda PanelCaptureIntro"}));
  // At no moment were two workers alive together, which confirms that A was joined before B was
  // spawned.
  EXPECT_EQ(spawner_->max_live(), 1);
  EXPECT_EQ(repository_slot_->get(), repositories_->created().at(1));
  // A switch publishes a single status event, the one for B. Listeners are not told in between
  // that capture has stopped.
  EXPECT_EQ(bus_->events_of<records::CaptureStatusChanged>().size(), 1u);
  EXPECT_TRUE(bus_->events_of<records::CaptureStatusChanged>()[0].is_capturing);
  EXPECT_EQ(state_->copy().meeting_id, "B");
  EXPECT_EQ(state_->copy().owner_call, 2u);
  EXPECT_TRUE(
      logs_.contains("Mixed capture running for different meeting (current: "
                     "Some(\"A\"), new: Some(\"B\")), transitioning..."));
  EXPECT_TRUE(logs_.contains("✅ Worker thread finished successfully"));
}

TEST_F(CaptureControllerTest, ChatStartWithoutMeetingWhileNotesRunsIsASwitch) {
  ASSERT_TRUE(start("A").ok());
  // An absent meeting differs from `A`, so the running notes capture is ended in full, final save
  // included, even though the new one has no repository.
  ASSERT_TRUE(start(std::nullopt, "chat").ok());
  EXPECT_TRUE(journal_->contains("publish StopCapture"));
  EXPECT_TRUE(journal_->contains("repo final save A"));
  EXPECT_EQ(state_->copy().meeting_id, std::nullopt);
  EXPECT_EQ(state_->copy().mode, "chat");
}

TEST_F(CaptureControllerTest, MissingMainWindowRefusesAndLeavesTheRunningCaptureAlone) {
  ASSERT_TRUE(start("A").ok());
  journal_->clear();
  // The token provider is obtained before the old capture is touched. If the order were reversed,
  // a failure here would leave the user with neither capture.
  token_error_ = "main window not available for auth token provider";
  auto result = start("B");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "main window not available for auth token provider");
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(state_->copy().meeting_id, "A");
  EXPECT_TRUE(state_->copy().is_running);
}

TEST_F(CaptureControllerTest, StartWhileMutedShowsTheMuteWarningInsteadOfTheIntro) {
  // The lock is a temporary that is released at the end of this statement, so the start that
  // follows can take it.
  state_->lock()->os_muted = true;
  ASSERT_TRUE(start("M").ok());
  auto sent = pelda_->sent();
  // The warning replaces the intro; the two are not sent one after the other.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], build_in_meeting_pelda_message("Your microphone is muted",
                                                    "Unmute it in Windows to keep going.",
                                                    std::string("M")));
}

TEST_F(CaptureControllerTest, UnmuteWhileTheWarningIsSentRestoresOnlyTheWarning) {
  state_->lock()->os_muted = true;
  // The hook changes the mute flag in the middle of the send, so the controller has to look at the
  // record again afterwards. The hook also takes the state lock, so the controller must not hold
  // that lock while it sends.
  pelda_->on_send([&](const pelda::PeldaStateUpdate& message) {
    if (message.state == pelda::PeldaState::PanelCaptureWarning) state_->lock()->os_muted = false;
  });
  ASSERT_TRUE(start("M").ok());
  auto sent = pelda_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], pelda::pelda_state_from_capture(CaptureSnapshot::capturing("M")));
  // The second message carries the state it expects to replace. It applies only while the overlay
  // still shows the warning, so something newer on the screen is not overwritten.
  EXPECT_EQ(pelda_->expectations()[1], pelda::PeldaState::PanelCaptureWarning);
}

TEST_F(CaptureControllerTest, FailuresAfterTheChecksAreLoggedAndTheStartGoesOn) {
  keepawake_->error_ = "Failed to update keep-awake: system: refused";
  pelda_->fail_with("pipe broken");
  devices_->set_default(std::nullopt);
  // The hook runs on each repository as it is created, which is how an error meant for the later
  // stop can be planted before the start.
  repositories_->prepare([](fakes::FakeTranscriptRepository& repository, std::size_t) {
    repository.stop_error_ = {services::transcript_repo::TranscriptRepositoryError::Kind::Internal,
                              "channel closed"};
  });
  ASSERT_TRUE(start("M").ok());
  EXPECT_TRUE(
      logs_.contains("Failed to enable keep-awake: Failed to update keep-awake: system: "
                     "refused",
                     log::Level::Warn));
  EXPECT_TRUE(logs_.contains("[PeldaIPC] Failed to send capture start state: pipe broken",
                             log::Level::Error));
  // Without a default device the status event still goes out, with an empty device name.
  EXPECT_EQ(bus_->events_of<records::CaptureStatusChanged>().at(0).device_name, std::nullopt);
  ASSERT_TRUE(stop().ok());
  EXPECT_TRUE(logs_.contains("Failed to stop transcript repository: Internal(\"channel closed\")",
                             log::Level::Error));
  // The slot is emptied even though the repository failed to stop, so a broken repository is not
  // found there by the next start.
  EXPECT_EQ(repository_slot_->get(), nullptr);
}

// ---- stop and pause ----

TEST_F(CaptureControllerTest, StopRunsEveryStepInOrder) {
  ASSERT_TRUE(start("M").ok());
  // The stop publishes a microphone event only if that state changes. Without this line it would
  // already be off and the step would be missing from the list.
  mic_state_->set(records::MicrophoneState::StreamingAudio);
  journal_->clear();
  ASSERT_TRUE(stop().ok());

  // Listeners hear first that capture is over, then the worker is told to end. Keep-awake is
  // released only after the final save, so the machine is kept from sleeping while the transcript
  // is written.
  EXPECT_EQ(steps(), (Strings{"publish CaptureStatusChanged", "publish MicrophoneStateChanged",
                              "publish StopCapture", "repo stop M", "repo final save M",
                              "keepawake off stop capture", "monitor stop", "pelda CrescentIdle"}));
  EXPECT_EQ(bus_->events_of<records::CaptureStatusChanged>().back(),
            (records::CaptureStatusChanged{false, {}, {}, {}}));
  EXPECT_EQ(bus_->events_of<records::MicrophoneStateChanged>(),
            (std::vector<records::MicrophoneStateChanged>{{records::MicrophoneState::Off,
                                                           records::MicrophoneState::StreamingAudio,
                                                           "No Active Device", "Unknown"}}));
  EXPECT_EQ(mic_state_->get(), records::MicrophoneState::Off);
  EXPECT_TRUE(worker_handle_->empty());
  EXPECT_EQ(repository_slot_->get(), nullptr);
  EXPECT_EQ(pelda_->sent().back(), (pelda::PeldaStateUpdate{pelda::PeldaState::CrescentIdle, {}}));
  // The values logged are those found on entry, before the stop changes the record, hence
  // `running=true`.
  EXPECT_TRUE(
      logs_.contains("🛑 stop_mixed_capture call #2: is_pause=None, observed running=true, "
                     "meeting=Some(\"M\"), mode=Some(\"notes\")"));
}

TEST_F(CaptureControllerTest, StopAndPauseWriteTheirOwnFields) {
  for (bool pause : {false, true}) {
    ASSERT_TRUE(start("M").ok());
    {
      // The inner block ends this lock before `stop` is called; held any longer, it would keep the
      // controller from its own record.
      auto fields = state_->lock();
      fields->is_transcriber = true;
      fields->os_muted = true;
      fields->silence_grace_secs = 12.5;
    }
    // Taken after the start, so that the differences below come from the stop alone.
    const auto before = state_->copy();
    ASSERT_TRUE(stop(pause).ok());
    const auto after = state_->copy();
    EXPECT_FALSE(after.is_running || after.is_transcriber || after.os_muted);
    EXPECT_TRUE(after.last_stopped_at.has_value());
    // Both a stop and a pause raise the generation by exactly one, whatever else they keep.
    EXPECT_EQ(after.mute_generation, before.mute_generation + 1);
    EXPECT_EQ(after.mode, "notes");
    EXPECT_EQ(after.owner_call, before.owner_call);
    // The meeting and the silence grace are what separates the two: a pause keeps `M` and 12.5, a
    // stop clears the meeting and sets the grace to 0. The mode and the owning call survive both.
    EXPECT_EQ(after.meeting_id, pause ? std::optional<std::string>("M") : std::nullopt);
    EXPECT_EQ(after.silence_grace_secs, pause ? 12.5 : 0.0);
    EXPECT_EQ(state_->snapshot(), pause ? CaptureSnapshot::paused("M") : CaptureSnapshot::idle());
    ASSERT_TRUE(stop().ok());
  }
}

TEST_F(CaptureControllerTest, PauseShowsThePausedMeetingAndAStopAfterItClearsIt) {
  ASSERT_TRUE(start("M").ok());
  ASSERT_TRUE(stop(true).ok());
  EXPECT_EQ(pelda_->sent().back(), pelda::pelda_state_from_capture(CaptureSnapshot::paused("M")));
  EXPECT_EQ(controller_->get_capture_state(),
            (CaptureStateSnapshot{false, std::string("M"), std::string("notes")}));

  // Nothing is running at this point, yet the overlay is still updated, because the mode left over
  // from the paused capture is `notes`.
  ASSERT_TRUE(stop().ok());
  EXPECT_EQ(pelda_->sent().back(), (pelda::PeldaStateUpdate{pelda::PeldaState::CrescentIdle, {}}));
  EXPECT_EQ(controller_->get_capture_state(),
            (CaptureStateSnapshot{false, std::nullopt, std::string("notes")}));
}

TEST_F(CaptureControllerTest, PauseOfAChatCaptureKeepsItsMeetingAndSendsNothing) {
  ASSERT_TRUE(start("C", "chat").ok());
  ASSERT_TRUE(stop(true).ok());
  // The overlay belongs to notes captures, so neither the chat start nor its pause sends a
  // message.
  EXPECT_TRUE(pelda_->sent().empty());
  EXPECT_EQ(state_->copy().meeting_id, "C");
  EXPECT_TRUE(logs_.contains("Skipping pelda update for non-notes mode on stop: Some(\"chat\")"));
}

TEST_F(CaptureControllerTest, StopWithNothingRunningStillRunsEveryStep) {
  // Two rounds show that a stop can be repeated. The list has no microphone event, as that state
  // is already off, and no overlay message, as no mode was ever set.
  for (int round = 0; round < 2; ++round) {
    journal_->clear();
    const auto generation = state_->copy().mute_generation;
    ASSERT_TRUE(stop().ok());
    EXPECT_EQ(steps(), (Strings{"publish CaptureStatusChanged", "publish StopCapture",
                                "keepawake off stop capture", "monitor stop"}));
    EXPECT_EQ(state_->copy().mute_generation, generation + 1);
  }
  EXPECT_EQ(logs_.count("⚠️ No worker handle found (worker may have already stopped)",
                        log::Level::Warn),
            2u);
  // Both rounds log the line for a missing repository, but the call number is part of the text, so
  // the second round alone matches.
  EXPECT_EQ(logs_.count("💾 call #2: no transcript repository to tear down"), 1u);
}

TEST_F(CaptureControllerTest, AWorkerThatPanickedIsLoggedAndTheStopCompletes) {
  ASSERT_TRUE(start("M").ok());
  // The worker panics as it is being stopped, so the failure surfaces when it is joined. The
  // overlay step is the last one of a stop, and finding it shows that the sequence ran to its end.
  spawner_->panic_on_stop();
  ASSERT_TRUE(stop().ok());
  EXPECT_TRUE(logs_.contains("❌ Worker thread panicked: \"boom\"", log::Level::Error));
  EXPECT_TRUE(journal_->contains("pelda CrescentIdle"));
}

// ---- faults mended ----

// Two starts that overlap used to both find no capture running: both built workers, and the
// later install dropped the repository it displaced without a final save.
TEST_F(CaptureControllerTest, OverlappingStartsRunOneAfterTheOther) {
  auto first_gate = std::make_shared<fakes::AsyncGate>(io_.get_executor());
  // Only the first repository, the one for A, is held at the gate. B's start is free to run, so
  // nothing but the controller's own ordering can keep it waiting.
  repositories_->prepare([&](fakes::FakeTranscriptRepository& repository, std::size_t index) {
    if (index == 0) repository.hold_start(first_gate);
  });

  auto a = asio::co_spawn(io_, controller_->start_mixed_capture("A", {}, {}, token_factory()),
                          asio::use_future);
  // B is launched only once A is known to be inside its repository start, which makes the overlap
  // certain instead of a matter of timing.
  ASSERT_TRUE(fakes::wait_until([&] { return journal_->contains("repo start A"); }));
  auto b = asio::co_spawn(io_, controller_->start_mixed_capture("B", {}, {}, token_factory()),
                          asio::use_future);
  // Unserialised, B would finish while A waits on its repository; give it the chance.
  b.wait_for(300ms);
  first_gate->open();
  // The waits are bounded so that a deadlock between the two starts shows up as a failed assertion
  // and not as a test that hangs in `get()`.
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(a.get().ok());
  ASSERT_TRUE(b.get().ok());
  EXPECT_EQ(state_->copy().meeting_id, "B");
  EXPECT_EQ(repository_slot_->get()->config().meeting_id, "B");
  ASSERT_TRUE(stop().ok());

  EXPECT_EQ(spawner_->max_live(), 1);
  auto created = repositories_->created();
  ASSERT_EQ(created.size(), 2u);
  // One stop for each repository means A's was torn down by the switch and B's by the final stop,
  // with neither forgotten or stopped twice.
  for (auto& repository : created)
    EXPECT_EQ(repository->stops(), 1) << repository->config().meeting_id;
  EXPECT_FALSE(logs_.contains("install DISPLACED"));
}

// Role events used to go out after the unlock: a promotion and a demotion racing each other
// could leave the bus saying "transcriber" while the record said "backup".
TEST_F(CaptureControllerTest, RoleEventsLeaveTheBusInStepWithTheRecord) {
  ASSERT_TRUE(start("M").ok());
  // The first publish of a role change is slow, as if its thread were preempted there.
  std::promise<void> demoted;
  auto demoted_done = demoted.get_future().share();
  // Serves two purposes: `exchange` lets only the first role event wait, and the cleared flag
  // tells the main thread that the promotion is now inside its publish.
  std::atomic<bool> first{true};
  bus_->before_publish([&](const records::AppEvent& event) {
    if (std::holds_alternative<records::TranscriberRoleChanged>(event) && first.exchange(false))
      demoted_done.wait_for(300ms);
  });
  std::thread promote([&] { EXPECT_TRUE(controller_->set_transcriber_role(true).ok()); });
  ASSERT_TRUE(fakes::wait_until([&] { return !first.load(); }));
  std::thread demote([&] {
    EXPECT_TRUE(controller_->set_transcriber_role(false).ok());
    demoted.set_value();
  });
  promote.join();
  demote.join();

  auto roles = bus_->events_of<records::TranscriberRoleChanged>();
  ASSERT_EQ(roles.size(), 2u);
  // The events may come in either order of threads; what must hold is that the last one published
  // agrees with the record.
  EXPECT_EQ(roles.back().is_transcriber, state_->copy().is_transcriber);
}

TEST_F(CaptureControllerTest, TranscriberRoleChangesOnlyWhileRunning) {
  auto refused = controller_->set_transcriber_role(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Capture is not running");

  ASSERT_TRUE(start("M").ok());
  bus_->clear();
  // Asking for the role already held succeeds without an event. Of the three calls here only the
  // second changes anything, so one event is expected.
  EXPECT_TRUE(controller_->set_transcriber_role(false).ok());  // already backup
  EXPECT_TRUE(controller_->set_transcriber_role(true).ok());
  EXPECT_TRUE(controller_->set_transcriber_role(true).ok());
  EXPECT_TRUE(state_->copy().is_transcriber);
  EXPECT_EQ(bus_->events_of<records::TranscriberRoleChanged>(),
            (std::vector<records::TranscriberRoleChanged>{{true}}));
  EXPECT_TRUE(logs_.contains("Transcriber role unchanged (already transcriber)"));

  ASSERT_TRUE(stop(true).ok());
  // A paused capture counts as not running, so the promotion is refused with the same message as
  // before any start.
  refused = controller_->set_transcriber_role(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Capture is not running");
  EXPECT_FALSE(state_->copy().is_transcriber);
}

TEST_F(CaptureControllerTest, PrimaryLossDemotesOnlyTheRunningTranscriberOfThatMeeting) {
  ASSERT_TRUE(start("M").ok());
  EXPECT_FALSE(handle_capture_primary_lost(*state_, *bus_, "M"));  // still backup
  ASSERT_TRUE(controller_->set_transcriber_role(true).ok());
  bus_->clear();
  EXPECT_FALSE(handle_capture_primary_lost(*state_, *bus_, "other"));
  // The meeting id is compared exactly; a single trailing blank is enough to make it another
  // meeting.
  EXPECT_FALSE(handle_capture_primary_lost(*state_, *bus_, "M "));
  EXPECT_TRUE(bus_->events().empty());

  EXPECT_TRUE(handle_capture_primary_lost(*state_, *bus_, "M"));
  EXPECT_FALSE(state_->copy().is_transcriber);
  // The role change comes before the loss event, so a listener that handles the loss already knows
  // the new role.
  EXPECT_EQ(bus_->names(), (Strings{"TranscriberRoleChanged", "CapturePrimaryLost"}));
  EXPECT_EQ(bus_->events_of<records::TranscriberRoleChanged>()[0].is_transcriber, false);
  EXPECT_EQ(bus_->events_of<records::CapturePrimaryLost>()[0].meeting_id, "M");
  EXPECT_TRUE(logs_.contains(
      "🎯 Server reported capture_primary=false for meeting M: now backup transcriber",
      log::Level::Warn));

  ASSERT_TRUE(controller_->set_transcriber_role(true).ok());
  ASSERT_TRUE(stop(true).ok());
  // The pause cleared this flag, so it is set again by hand. The refusal below can then come only
  // from the capture not running.
  state_->lock()->is_transcriber = true;
  EXPECT_FALSE(handle_capture_primary_lost(*state_, *bus_, "M"));  // paused
}

// A worker that ended its capture by itself used to leave keep-awake on, device polling
// running and the repository installed until the next start or stop.
TEST_F(CaptureControllerTest, AWorkerThatEndsOnItsOwnIsTornDownWithoutEvents) {
  ASSERT_TRUE(start("M").ok());
  // As the worker does when its capture fails to start.
  spawner_->on_worker_end([&](std::size_t) {
    auto fields = state_->lock();
    fields->is_running = false;
    fields->meeting_id.reset();
    fields->mode.reset();
  });
  journal_->clear();
  spawner_->end(0);
  // Stopping the monitor is the last step of this teardown, so once it is in the journal the steps
  // before it are there too and the list can be compared.
  ASSERT_TRUE(fakes::wait_until([&] { return journal_->contains("monitor stop"); }));

  // Compared with an ordinary stop, the status event, `StopCapture` and the overlay message are
  // missing; only the resources are released.
  EXPECT_EQ(steps(), (Strings{"repo stop M", "repo final save M", "keepawake off stop capture",
                              "monitor stop"}));
  EXPECT_TRUE(worker_handle_->empty());
  EXPECT_EQ(repository_slot_->get(), nullptr);
  EXPECT_EQ(controller_->get_capture_state(), CaptureStateSnapshot{});

  // The next start is an ordinary one.
  journal_->clear();
  ASSERT_TRUE(start("M").ok());
  // The worker handle was emptied by the teardown, so the new start finds nothing to switch away
  // from, even for the same meeting.
  EXPECT_FALSE(journal_->contains("publish StopCapture"));
  EXPECT_EQ(spawner_->spawned().size(), 2u);
}

TEST_F(CaptureControllerTest, AWorkerThatDiesWithoutResettingTheRecordIsMarkedGone) {
  ASSERT_TRUE(start("M").ok());
  // No end hook is set this time, so the record still says running when the worker dies and the
  // controller has to correct it. The mode is cleared as well, which an ordinary stop does not do.
  spawner_->end(0, fakes::FakeWorkerSpawner::Ending::Panic);
  ASSERT_TRUE(fakes::wait_until([&] { return journal_->contains("monitor stop"); }));
  EXPECT_TRUE(logs_.contains("❌ Worker thread panicked: \"boom\"", log::Level::Error));
  EXPECT_FALSE(state_->copy().is_running);
  EXPECT_EQ(state_->copy().mode, std::nullopt);
}

TEST_F(CaptureControllerTest, AWorkerStoppedByTheControllerIsNotTornDownTwice) {
  ASSERT_TRUE(start("M").ok());
  ASSERT_TRUE(stop().ok());
  ASSERT_TRUE(start("N").ok());
  // Background work may share ownership of the controller. Once the test holds the one remaining
  // reference that work is over, so a second teardown would already show in the counts below.
  EXPECT_TRUE(fakes::wait_until([&] { return controller_.use_count() == 1; }));
  EXPECT_EQ(journal_->with_prefix("monitor stop").size(), 1u);
  EXPECT_EQ(journal_->with_prefix("keepawake off").size(), 1u);
  // The late end of M's worker must not be taken for the end of N's, which is still running.
  EXPECT_TRUE(state_->copy().is_running);
}

TEST_F(CaptureControllerTest, AFailedThreadSpawnUndoesTheStart) {
  spawner_->fail_next_spawn();
  auto result = start("M");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "failed to spawn thread");
  EXPECT_FALSE(state_->copy().is_running);
  // Keep-awake is switched on before the thread is spawned, so it has to be taken back when the
  // spawn fails. The repository comes after the spawn and was never created.
  EXPECT_TRUE(journal_->contains("keepawake off stop capture"));
  EXPECT_TRUE(repositories_->created().empty());
}

// The stop used to wait for the final save however long it took.
TEST_F(CaptureControllerTest, ASlowFinalSaveFinishesInTheBackgroundAfterTheStop) {
  // Time moves only when the test advances it, so the 50 ms bound is exact and does not depend on
  // the speed of the machine.
  auto clock = std::make_shared<runtime::VirtualClock>();
  controller_ =
      make_controller({.transition_pause = 100ms, .final_save_bound = 50ms, .clock = clock});
  auto save = std::make_shared<fakes::AsyncGate>(io_.get_executor());
  repositories_->prepare([&](fakes::FakeTranscriptRepository& repository, std::size_t) {
    repository.hold_stop(save);
  });
  ASSERT_TRUE(start("M").ok());
  // The stop runs on its own thread because it blocks until the clock is advanced, and this thread
  // is the one that advances it.
  auto stopping = std::async(std::launch::async, [&] { return stop(); });
  // The stop waits out the bound on the controller's clock before it lets the devices go.
  ASSERT_TRUE(fakes::wait_until([&] { return clock->sleepers() == 1; }));
  EXPECT_FALSE(journal_->contains("monitor stop"));
  clock->advance(50ms);
  ASSERT_TRUE(stopping.get().ok());

  EXPECT_TRUE(journal_->contains("monitor stop"));
  EXPECT_TRUE(journal_->contains("pelda CrescentIdle"));
  // The stop has returned while the gate still holds the save, so the save is really left to the
  // background.
  EXPECT_FALSE(journal_->contains("repo final save M"));
  EXPECT_TRUE(logs_.contains("still running after 50 ms", log::Level::Warn));

  save->open();
  ASSERT_TRUE(fakes::wait_until([&] { return journal_->contains("repo final save M"); }));
  // The background finishes the stop already begun; a second call on the repository would make
  // this 2.
  EXPECT_EQ(repositories_->created()[0]->stops(), 1);
  EXPECT_TRUE(fakes::wait_until([&] { return logs_.contains("finished in the background"); }));
}

// ---- transcript segments ----

records::TranscriptSegment segment(double start) {
  records::TranscriptSegment s;
  s.start = start;
  s.channel_index = {0};
  return s;
}

TEST_F(CaptureControllerTest, RecentSegmentsComeFromTheRunningRepository) {
  // Having no repository is not an error: the caller gets a successful, empty list.
  auto none = run(controller_->get_transcript_segments(5));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logs_.contains("No active transcript repository, returning empty segments"));

  repositories_->prepare([](fakes::FakeTranscriptRepository& repository, std::size_t) {
    repository.segments_ = {segment(1), segment(2), segment(3)};
  });
  ASSERT_TRUE(start("M").ok());
  struct Case {
    std::size_t count;
    std::vector<double> starts;
  };
  // The count picks from the newest end but keeps the order of time: of starts 1, 2 and 3, a count
  // of 2 gives 2 and 3. A count of 0 gives nothing, and 100 gives the three there are.
  for (const auto& c : {Case{0, {}}, Case{2, {2, 3}}, Case{3, {1, 2, 3}}, Case{100, {1, 2, 3}}}) {
    auto got = run(controller_->get_transcript_segments(c.count));
    ASSERT_TRUE(got.ok());
    std::vector<double> starts;
    for (auto& s : *got) starts.push_back(s.start);
    EXPECT_EQ(starts, c.starts) << c.count;
  }

  // The error is set on the repository that is already running. The caller receives plain text
  // that names the kind and the detail of the failure.
  repositories_->created()[0]->segments_error_ = {
      services::transcript_repo::TranscriptRepositoryError::Kind::RetrieveFailed, "gone"};
  auto failed = run(controller_->get_transcript_segments(1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to get transcript segments: RetrieveFailed(\"gone\")");
}

// ---- the repository tag ----

TEST(RepositoryInstanceTag, IsSipHash13OfTheAddress) {
  // Reference values: SipHash-1-3, keys zero, over the address's eight little-endian bytes.
  const std::pair<std::uintptr_t, const char*> cases[] = {{0x7ffd12345678, "d6469dfa81627868"},
                                                          {0x55d0c0ffee10, "aeaa5a6538bbdcec"}};
  for (auto [address, tag] : cases) {
    // This pointer shares ownership with an empty one, so it carries the address without owning
    // anything and no destructor runs on it. The address leads to no object, so the tag has to be
    // made from the pointer value without reading through it.
    std::shared_ptr<services::transcript_repo::TranscriptRepository> alias(
        std::shared_ptr<void>(),
        reinterpret_cast<services::transcript_repo::TranscriptRepository*>(address));
    // For the first case the bytes hashed are 78 56 34 12 fd 7f 00 00, lowest first. The tag is
    // the 64-bit result as sixteen lower-case hex digits.
    EXPECT_EQ(repository_instance_tag(alias), tag);
  }
}

}  // namespace
}  // namespace desktop::audio
