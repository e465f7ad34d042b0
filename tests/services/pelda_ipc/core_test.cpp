/*
 * Tests the link core from both sides: what it writes to the overlay and when, and what it does
 * with the lines it gets back. One loop connects, greets, resyncs and then polls the link, while a
 * reader handles inbound lines apart from it. Time is virtual, so a test first waits until the
 * loop is parked in its sleep and then advances the clock; advancing too early would leave the
 * loop asleep for good. Results are read from the captured log, the overlay's end of the pipe and
 * the calls recorded by the fake shell and process.
 */
#include "core_fixture.h"

namespace desktop::services::pelda_ipc {
namespace {

using CoreTest = CoreFixture;

// The failure count runs on across relaunches while the attempt counts the relaunches: the second
// one reads "10 consecutive reconnect failures" and "attempt 2/10".
std::string relaunch_line(int failures, int attempt) {
  return fmt::format(
      "[PeldaIPC] {} consecutive reconnect failures; relaunching pelda process (attempt {}/10)",
      failures, attempt);
}

// Nothing listens on the pipe at first, so 60 attempts fail in a row. Failures 5, 10 and so on up
// to 50 use up the ten relaunches, failure 55 logs the cap, and failure 60 adds nothing.
TEST_F(CoreTest, RelaunchesEveryFifthFailureUpToTheCapUntilAConnectionSucceeds) {
  process->fail_launches("spawn refused");
  start();
  for (int attempt = 1; attempt <= 60; ++attempt) {
    ASSERT_TRUE(eventually([&] { return pipes->connect_attempts() == attempt; }));
    // The attempt is counted before its failure has been dealt with. Once the loop is parked, the
    // relaunch and the log lines of this attempt are done.
    ASSERT_TRUE(loop_waits());
    // The fifth failure has already tried its relaunch and been refused, so the launches from the
    // tenth failure on succeed.
    if (attempt == 5) process->fail_launches(std::nullopt);
    // After the last attempt the clock stands still and the loop stays asleep. connect_overlay
    // moves it on once the pipe is listening, and attempt 61 gets through.
    if (attempt < 60) clock->advance(PeldaIpcCore::RECONNECT_DELAY);
  }
  EXPECT_TRUE(
      logs.contains("[PeldaIPC] Connection failed (attempt 1): Failed to connect to pelda "
                    "pipe: The system cannot find the file specified., retrying in 2s...",
                    log::Level::Info));
  // The first relaunch failed and still counts.
  EXPECT_TRUE(logs.contains("[PeldaIPC] Failed to relaunch pelda process: spawn refused",
                            log::Level::Error));
  EXPECT_EQ(process->launches(), 10);
  for (int k = 1; k <= 10; ++k)
    EXPECT_EQ(logs.count(relaunch_line(5 * k, k), log::Level::Warn), 1u) << k;
  EXPECT_EQ(logs.count("consecutive reconnect failures"), 10u);
  // Ten launches were tried and the first was refused, which leaves nine.
  EXPECT_EQ(logs.count("[PeldaIPC] Relaunched pelda process"), 9u);
  EXPECT_EQ(logs.count("[PeldaIPC] Reached relaunch cap (10); will keep retrying the connection "
                       "but stop respawning until the pelda reappears",
                       log::Level::Warn),
            1u);

  // One success resets both counters; the close by the overlay is no failure.
  auto end = connect_overlay();
  // The close comes first and the pipe stops listening only once the link is down, so the attempts
  // after it fail and are counted from zero.
  end->close();
  ASSERT_TRUE(eventually([&] { return !core->connected(); }));
  pipes->stop_listening(kPipe);
  // The loss is noticed within 1 s and the attempts follow 2 s apart, so the fifth failure falls
  // at about 1 + 5 * 2 = 11 s. Thirty steps of 1 s leave room to spare.
  for (int i = 0; i < 30 && process->launches() < 11; ++i) {
    ASSERT_TRUE(loop_waits());
    clock->advance(1s);
    // The result is ignored on purpose: this is a short real pause that lets a launch show before
    // the next step.
    eventually([&] { return process->launches() == 11; }, 20ms);
  }
  EXPECT_EQ(process->launches(), 11);
  // The same text appears twice, once from the first run and once from now. Without the reset of
  // the relaunch count the cap would still hold, and there would be no eleventh launch.
  EXPECT_EQ(logs.count(relaunch_line(5, 1)), 2u);
}

// The resync shows a notes capture only with a meeting id and the mode "notes"; an empty id still
// counts as one. A missing mode gives the idle state here, although the command rule protects such
// a capture from crescentIdle.
TEST_F(CoreTest, GreetsThenShowsTheStateOfTheCapture) {
  struct Case {
    bool running;
    std::optional<std::string> meeting, mode;
    std::string state;
  } cases[] = {
      {true, "M", "notes",
       R"({"type":"state_update","state":"expandedInMeeting","expandedKind":"inMeeting",)"
       R"("captureMode":"capturing","meetingId":"M"})"},
      {false, "M", "notes",
       R"({"type":"state_update","state":"expandedInMeeting","expandedKind":"inMeeting",)"
       R"("captureMode":"paused","meetingId":"M"})"},
      {false, "", "notes",
       R"({"type":"state_update","state":"expandedInMeeting","expandedKind":"inMeeting",)"
       R"("captureMode":"paused","meetingId":""})"},
      {true, "M", "chat", kIdle},
      {true, std::nullopt, "notes", kIdle},
      {true, "M", std::nullopt, kIdle},
  };
  std::shared_ptr<FakePipeStream> end;
  for (const auto& c : cases) {
    set_capture(c.running, c.meeting, c.mode);
    // From the second case on, the old link has to go first. The poll interval makes the loop
    // notice the loss, and connect_overlay then advances the reconnect delay, so the new resync
    // reads the record just set.
    if (end) {
      end->close();
      ASSERT_TRUE(eventually([&] { return !core->connected(); }));
      ASSERT_TRUE(loop_waits());
      clock->advance(PeldaIpcCore::CONNECTION_POLL_INTERVAL);
    }
    end = connect_overlay(c.state);
    ASSERT_TRUE(end);
  }
  EXPECT_TRUE(logs.contains("[PeldaIPC] Resyncing pelda state from capture state: Paused(\"M\")",
                            log::Level::Debug));
  EXPECT_TRUE(logs.contains("[PeldaIPC] Connected to pelda at fake:kestrum-pelda"));
}

TEST_F(CoreTest, AFailedGreetingIsAFailedAttemptAndStartsNoReader) {
  pipes->listen(kPipe);
  pipes->set_peer_process_id(kPipe, 777);
  // New connections start with their writes held back, so the connection is made and the greeting
  // is what hangs.
  pipes->stall_new_connections(kPipe, true);
  start();
  auto end = pipes->accept(kPipe, 10s);
  ASSERT_TRUE(end);
  // Closing before the greeting is in the pipe could fail at another step. Waiting for the stalled
  // write makes sure that the write is what fails.
  ASSERT_TRUE(eventually([&] { return end->stalled_writes() == 1; }));
  end->close();
  ASSERT_TRUE(eventually([&] { return logs.contains("Connection failed (attempt 1)"); }));
  EXPECT_TRUE(
      logs.contains("[PeldaIPC] Connection failed (attempt 1): Failed to write to pelda "
                    "pipe: The pipe is being closed., retrying in 2s..."));
  EXPECT_FALSE(logs.contains("Connected, monitoring connection"));
  // The next pass's disconnect would stop a reader; none was started.
  pipes->stop_listening(kPipe);
  ASSERT_TRUE(loop_waits());
  clock->advance(PeldaIpcCore::RECONNECT_DELAY);
  ASSERT_TRUE(eventually([&] { return pipes->connect_attempts() == 2; }));
  // Parked again, the loop has finished its second pass, so whatever a reader's stop would have
  // logged is in the log by now.
  ASSERT_TRUE(loop_waits());
  EXPECT_FALSE(logs.contains("Shutdown signal received"));
  EXPECT_FALSE(logs.contains("Connection closed by pelda"));
}

// The first write stalls at 0 s and is let through at 4 s, when the second gets the lock. The
// second is still within its bound at 8.9 s and times out at 9 s; counted from its request it
// would have failed at 5 s.
TEST_F(CoreTest, AStalledWriteTimesOutFiveSecondsAfterItGotTheLock) {
  auto end = connect_overlay();
  end->stall_peer_writes(true);
  auto first = rt->spawn(core->send_state(PeldaState::PanelCaptureIntro, {}));
  ASSERT_TRUE(eventually([&] { return end->stalled_writes() == 1; }));
  auto second = rt->spawn(core->send_state(PeldaState::ExpandedReady, {}));
  // The core logs a send before it waits for the lock. The second write is not in the pipe yet, so
  // this line is the sign that it has begun.
  ASSERT_TRUE(eventually([&] { return logs.contains("[PeldaIPC] Sending state: ExpandedReady"); }));
  // The loop's poll and the first write's bound.
  ASSERT_TRUE(loop_waits(2));
  clock->advance(4s);
  end->let_through(1);
  ASSERT_TRUE(first.wait_for(10s).ok());
  // The count is one again, but this is now the second write: the first has finished and released
  // the lock.
  ASSERT_TRUE(eventually([&] { return end->stalled_writes() == 1; }));
  ASSERT_TRUE(loop_waits(2));
  // Four seconds waited for the lock do not count: the second write has 5 s of its own.
  clock->advance(4s + 900ms);
  EXPECT_TRUE(core->connected());
  clock->advance(100ms);
  auto outcome = second.wait_for(10s);
  ASSERT_TRUE(outcome.ok());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "Timed out after 5s writing to pelda pipe");
  // A timed-out write takes the whole link down and closes the pipe.
  EXPECT_FALSE(core->connected());
  EXPECT_TRUE(end->is_closed());
  // A state is recorded only when its write has finished, so the one that timed out leaves the
  // earlier state in place.
  EXPECT_EQ(core->current_state(), PeldaState::PanelCaptureIntro);
}

TEST_F(CoreTest, ALostConnectionIsNoticedWithinASecondAndRetriedTwoSecondsLater) {
  // A paused capture gives a resync that differs from the idle default, so the line read after the
  // reconnect must come from the record.
  set_capture(false, "M", "notes");
  auto paused = R"({"type":"state_update","state":"expandedInMeeting","expandedKind":"inMeeting",)"
                R"("captureMode":"paused","meetingId":"M"})";
  auto end = connect_overlay(paused);
  // Closed while the loop watches the link, not before.
  ASSERT_TRUE(eventually([&] { return core->current_state().has_value(); }));
  ASSERT_TRUE(loop_waits());
  end->close();
  ASSERT_TRUE(eventually([&] { return logs.contains("[PeldaIPC] Connection closed by pelda"); }));
  // The reader says so before it marks the link down: a poll woken in between would look again
  // only on the next second, which this clock never reaches.
  ASSERT_TRUE(eventually([&] { return !core->connected(); }));
  ASSERT_TRUE(loop_waits());
  // The reader has marked the link down, but the loop looks only at its next poll, and the clock
  // has not moved.
  EXPECT_FALSE(logs.contains("Connection lost"));
  clock->advance(1s);
  ASSERT_TRUE(
      eventually([&] { return logs.contains("[PeldaIPC] Connection lost, will reconnect..."); }));
  ASSERT_TRUE(loop_waits());
  // At 1.9 s after the loss was noticed there is still just the first connection; the last 100 ms
  // complete the 2 s delay and bring the second.
  clock->advance(1900ms);
  EXPECT_EQ(pipes->connect_attempts(), 1);
  clock->advance(100ms);
  auto again = pipes->accept(kPipe, 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_line(10s), kHello);
  EXPECT_EQ(again->read_line(10s), paused);
  // What the overlay showed before plays no part; the last state survives the loss.
  EXPECT_EQ(core->current_state(), PeldaState::ExpandedInMeeting);
}

// Goes through the sink's three situations in turn: no core held, a core held without a link, and
// a live link that is then lost.
TEST_F(CoreTest, SendsGuardedByTheLastStateAndTheSink) {
  IpcPeldaSink sink(holder);
  // No core held: nothing is sent, nothing known.
  EXPECT_TRUE(call(sink.send_state(PeldaState::ExpandedReady, {})).ok());
  EXPECT_EQ(call(sink.current_state()), std::nullopt);
  // value_or(true) turns an error into true, so the comparison with false passes only for a real
  // "not sent". Where true is expected below, value_or(false) does the same.
  EXPECT_EQ(
      call(sink.send_state_if_current(PeldaState::CrescentIdle, PeldaState::ExpandedReady, {}))
          .value_or(true),
      false);
  hold_core();
  // Held but not connected: the sink skips, the core itself refuses.
  EXPECT_TRUE(call(sink.send_state(PeldaState::ExpandedReady, {})).ok());
  EXPECT_EQ(
      call(sink.send_state_if_current(PeldaState::CrescentIdle, PeldaState::ExpandedReady, {}))
          .value_or(true),
      false);
  EXPECT_EQ(call(core->send_state(PeldaState::ExpandedReady, {})).error(),
            "Not connected to pelda");
  EXPECT_EQ(call(sink.current_state()), std::nullopt);

  auto end = connect_overlay();
  // The resync is recorded once its write has finished.
  ASSERT_TRUE(eventually([&] { return core->current_state() == PeldaState::CrescentIdle; }));
  EXPECT_EQ(call(sink.current_state()), PeldaState::CrescentIdle);
  // The expected state is not the current one, so nothing goes out. The next line read further
  // down is panelCaptureIntro, which confirms it.
  auto guarded = call(
      sink.send_state_if_current(PeldaState::PanelCaptureWarning, PeldaState::ExpandedReady, {}));
  EXPECT_EQ(guarded.value_or(true), false);
  EXPECT_EQ(call(sink.current_state()), PeldaState::CrescentIdle);
  guarded =
      call(sink.send_state_if_current(PeldaState::CrescentIdle, PeldaState::PanelCaptureIntro, {}));
  EXPECT_EQ(guarded.value_or(false), true);
  EXPECT_EQ(end->read_line(10s), R"({"type":"state_update","state":"panelCaptureIntro"})");
  EXPECT_TRUE(call(sink.send_state(PeldaState::ExpandedReady, {})).ok());
  EXPECT_EQ(end->read_line(10s), R"({"type":"state_update","state":"expandedReady"})");

  // After the loss the sink sends nothing but still knows the last state.
  end->close();
  ASSERT_TRUE(eventually([&] { return !core->connected(); }));
  // The sink answers ok although the link is down, and the skipped state is not recorded: the last
  // one written remains.
  EXPECT_TRUE(call(sink.send_state(PeldaState::CrescentHover, {})).ok());
  EXPECT_EQ(call(sink.current_state()), PeldaState::ExpandedReady);
  EXPECT_FALSE(logs.contains("Sending state: CrescentHover"));
}

// Shutdown has three effects to check: the terminate line, the stop of the process and the end of
// the loop.
TEST_F(CoreTest, ShutdownWritesTerminateStopsTheCompanionAndEndsTheLoop) {
  auto end = connect_overlay();
  // Half a line when the stop comes: it is dropped unread.
  ASSERT_TRUE(end->write(R"({"type":"ready")").ok());
  EXPECT_TRUE(call(core->shutdown()).ok());
  EXPECT_EQ(end->read_line(10s), R"({"type":"terminate"})");
  EXPECT_EQ(process->stops(), 1);
  EXPECT_TRUE(running_->wait_for(10s).ok());
  // An empty handle tells the fixture's destructor that the loop has been dealt with, so it does
  // not shut the core down a second time.
  running_.reset();
  EXPECT_EQ(shell->calls(), std::vector<std::string>{"unlisten"});
  // The reader ends on its own and may log after the loop is done, so this line has to be waited
  // for.
  ASSERT_TRUE(eventually([&] { return logs.contains("[PeldaIPC] Shutdown signal received"); }));
  EXPECT_FALSE(core->connected());
  EXPECT_FALSE(logs.contains("Termination message was not delivered"));
  EXPECT_FALSE(logs.contains("Pelda ready"));
  EXPECT_FALSE(logs.contains("Failed to parse"));
}

// Shutdown can be repeated: without a link each call logs that the terminate line was not
// delivered and still stops the process.
TEST_F(CoreTest, ShutdownWithoutAConnectionStillStopsTheCompanion) {
  for (int round = 1; round <= 2; ++round) {
    EXPECT_TRUE(call(core->shutdown()).ok());
    EXPECT_EQ(process->stops(), round);
    EXPECT_EQ(logs.count("[PeldaIPC] Termination message was not delivered: Not connected to "
                         "pelda",
                         log::Level::Warn),
              static_cast<std::size_t>(round));
  }
  // A loop started after the shutdown ends at once.
  start();
  // The shutdown is remembered by the core, so run() returns before it makes an attempt.
  EXPECT_TRUE(running_->wait_for(10s).ok());
  running_.reset();
  EXPECT_EQ(pipes->connect_attempts(), 0);
}

TEST_F(CoreTest, OnlyTheLaunchedCompanionMayServeThePipe) {
  // In the second case no launched process is known, and even pid 777 is refused: a missing child
  // does not mean that any server will do.
  struct Case {
    std::optional<std::uint32_t> child;
    std::uint32_t server;
  } cases[] = {{777, 999}, {std::nullopt, 777}};
  pipes->listen(kPipe);
  start();
  for (const auto& c : cases) {
    logs.clear();
    process->set_pid(c.child);
    pipes->set_peer_process_id(kPipe, c.server);
    // After an attempt the loop sleeps, so another one, with the ids set above, needs the clock
    // moved by the retry delay.
    if (pipes->connect_attempts() > 0) {
      ASSERT_TRUE(loop_waits());
      clock->advance(PeldaIpcCore::RECONNECT_DELAY);
    }
    auto end = pipes->accept(kPipe, 10s);
    ASSERT_TRUE(end);
    ASSERT_TRUE(eventually([&] { return end->is_closed(); }));
    // The pid is checked before the greeting, so a refused server is sent nothing at all. The 100
    // ms are real time spent waiting for a line that must not come.
    EXPECT_EQ(end->read_line(100ms), std::nullopt);
    ASSERT_TRUE(eventually([&] { return logs.contains("Connection failed"); }));
    EXPECT_TRUE(logs.contains(fmt::format(
        "Failed to connect to pelda pipe: peer pid {} is not the launched companion", c.server)));
    EXPECT_FALSE(logs.contains("Connected to pelda at"));
  }
}

class InboundTest : public CoreTest {
 protected:
  void SetUp() override {
    end = connect_overlay();
    ASSERT_TRUE(end);
    // Calls made while connecting are dropped, so the tests see only those caused by their own
    // lines.
    shell->clear();
  }
  void overlay_sends(std::string_view bytes) { ASSERT_TRUE(end->write(bytes).ok()); }
  // Compares the whole message and its level, where contains() accepts a part, and waits because
  // the reader works on the runtime's threads.
  bool logged(log::Level level, const std::string& message) {
    return eventually([&] {
      for (const auto& e : logs.entries())
        if (e.level == level && e.message == message) return true;
      return false;
    });
  }
  std::shared_ptr<FakePipeStream> end;
};

TEST_F(InboundTest, ReadyAndLogLinesAreLoggedAtTheLevelNamed) {
  // Level names are matched in lower case only: "WARN" and "trace" fall back to Info. The context
  // follows the message after a space, and that space stays when the context is missing or null,
  // hence "[Pelda] w " with its trailing blank.
  struct Case {
    std::string line;
    log::Level level;
    std::string message;
  } cases[] = {
      {R"({"type":"ready","v":1})", log::Level::Info, "[PeldaIPC] Pelda ready"},
      {R"({"type":"log","level":"warn","message":"w"})", log::Level::Warn, "[Pelda] w "},
      {R"({"type":"log","level":"error","message":"e","context":null})", log::Level::Error,
       "[Pelda] e "},
      {R"({"type":"log","level":"debug","message":"d","context":{"k":[1,"x"]}})", log::Level::Debug,
       R"([Pelda] d {"k":[1,"x"]})"},
      {R"({"type":"log","level":"WARN","message":"upper"})", log::Level::Info, "[Pelda] upper "},
      {R"({"type":"log","level":"trace","message":"t"})", log::Level::Info, "[Pelda] t "},
      {"\t {\"type\":\"log\",\"level\":\"info\",\"message\":\"padded\"} \r", log::Level::Info,
       "[Pelda] padded "},
  };
  for (const auto& c : cases) {
    overlay_sends("   \r\n\n");
    overlay_sends(c.line + "\n");
    EXPECT_TRUE(logged(c.level, c.message)) << c.line;
  }
  // Blank lines are skipped without a word.
  EXPECT_EQ(logs.count("[PeldaIPC] Received: "), std::size(cases));
  EXPECT_TRUE(core->connected());
}

TEST_F(InboundTest, DismissAndOpenMeeting) {
  overlay_sends(R"({"type":"action","action":"dismiss"})"
                "\n");
  ASSERT_TRUE(logged(log::Level::Info, "[PeldaIPC] Action: Dismiss"));
  ASSERT_TRUE(eventually([&] { return !shell->calls().empty(); }));
  // Dismiss raises only this event and sends the overlay nothing: the first line read further down
  // is already the answer to the first open_meeting.
  EXPECT_EQ(shell->calls(), std::vector<std::string>{"emit pelda_dismiss_internal null"});

  // The meeting id is percent-encoded without trimming, so " m 1 " becomes %20m%201%20. An empty
  // id gives way to the calendar event, whose & must be escaped to stay inside its parameter, and
  // with neither the target is "/".
  struct Case {
    std::string line;
    std::string url;
  } cases[] = {
      {R"({"type":"action","action":"open_meeting","meetingId":" m 1 "})", "/meetings/%20m%201%20"},
      {R"({"type":"action","action":"open_meeting","meetingId":"","calendarEventId":"a&b"})",
       "/meetings/new?calendarEventId=a%26b"},
      {R"({"type":"action","action":"open_meeting"})", "/"},
  };
  set_capture(true, "M", "notes");
  for (const auto& c : cases) {
    shell->clear();
    overlay_sends(c.line + "\n");
    // The state of the capture goes back to the overlay once the navigation is out.
    EXPECT_EQ(end->read_line(10s),
              R"({"type":"state_update","state":"expandedInMeeting","expandedKind":"inMeeting",)"
              R"("captureMode":"capturing","meetingId":"M"})");
    // The state line is written after the navigation, so once it has been read the three calls are
    // complete and need no further wait.
    auto calls = shell->calls();
    ASSERT_EQ(calls.size(), 3u) << c.line;
    EXPECT_EQ(calls[0], "focus");
    // The call reads "store <id> <payload>". Six characters skip "store ", and the id ends at the
    // next space. Its counter is not known beforehand, so the id is taken from here and then
    // expected in the stored and the emitted payload.
    auto id = calls[1].substr(6, calls[1].find(' ', 6) - 6);
    EXPECT_EQ(id.rfind("nav-1700000000000-", 0), 0u) << id;
    auto payload = R"({"intentId":")" + id + R"(","url":")" + c.url + "\"}";
    EXPECT_EQ(calls[1], "store " + id + " " + payload);
    EXPECT_EQ(calls[2], "emit navigate_to_url " + payload);
    EXPECT_TRUE(
        logs.contains("[PeldaIPC] Emitting navigate_to_url intent_id=" + id + " url=" + c.url));
  }
  EXPECT_TRUE(logs.contains(
      R"([PeldaIPC] Action: OpenMeeting { meeting_id: Some(" m 1 "), calendar_event_id: None })"));
  EXPECT_TRUE(logs.contains("[PeldaIPC] Dismiss: restoring pelda state Capturing(\"M\")"));
}

TEST_F(InboundTest, IntentsInOneMillisecondDifferInTheirCounter) {
  const std::string open = R"({"type":"action","action":"open_meeting","meetingId":"m"})";
  overlay_sends(open + "\n" + open + "\n");
  // Each open_meeting is answered with one state line, so two lines read mean that both intents
  // have been stored.
  ASSERT_TRUE(end->read_line(10s));
  ASSERT_TRUE(end->read_line(10s));
  std::vector<std::uint64_t> counters;
  for (const auto& call : shell->calls()) {
    if (call.rfind("store nav-1700000000000-", 0) != 0) continue;
    // "store " has 6 characters and "nav-1700000000000-" has 18, so the counter starts at index 24
    // and runs to the space before the payload.
    counters.push_back(std::stoull(call.substr(24, call.find(' ', 6) - 24)));
  }
  ASSERT_EQ(counters.size(), 2u);
  // Only the difference is checked; where the counter starts is left open.
  EXPECT_EQ(counters[1], counters[0] + 1);
}

TEST_F(InboundTest, OnlyRejectedActionsAreAnswered) {
  overlay_sends(R"({"type":"Ready"})"
                "\n"
                R"({"type":"action","action":"dismiss"} trailing)"
                "\n"
                R"({"type":"action","action":"fly"})"
                "\n");
  // The misspelt type and the trailing text come first and get no answer, so the first line back
  // belongs to the unknown action.
  EXPECT_EQ(end->read_line(10s),
            R"({"type":"error","shake":false,"message":"unsupported action"})");
  EXPECT_TRUE(logged(log::Level::Warn, "[PeldaIPC] Rejected unsupported pelda action (PRX-1)"));
  // The unknown action counts as a parse failure too, which makes three, and it alone adds the
  // rejection line.
  EXPECT_EQ(logs.count("[PeldaIPC] Failed to parse message: ", log::Level::Warn), 3u);
  EXPECT_TRUE(logs.contains(R"( - {"type":"Ready"})"));
  EXPECT_EQ(logs.count("Rejected unsupported pelda action"), 1u);
  EXPECT_TRUE(core->connected());
}

TEST_F(InboundTest, ALineOverTheCapIsDroppedAndReadingGoesOn) {
  // One byte over the cap is enough. The reader drops the line up to its newline and then takes
  // the next one as usual.
  std::string huge(PeldaIpcCore::MAX_LINE_BYTES + 1, 'x');
  overlay_sends(huge + "\n" + R"({"type":"ready"})" + "\n");
  EXPECT_TRUE(logged(log::Level::Info, "[PeldaIPC] Pelda ready"));
  EXPECT_TRUE(logs.contains("[PeldaIPC] Dropping a line of more than 1048576 bytes from pelda",
                            log::Level::Warn));
  EXPECT_FALSE(logs.contains("Failed to parse"));
  EXPECT_TRUE(core->connected());
  // A line of exactly the cap is still read.
  std::string padded = R"({"type":"ready","p":")";
  // The opening has 21 characters and the closing quote and brace take 2, so 1048576 - 21 - 2 =
  // 1048553 fill characters bring the line to exactly the cap.
  padded += std::string(PeldaIpcCore::MAX_LINE_BYTES - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), PeldaIpcCore::MAX_LINE_BYTES);
  overlay_sends(padded + "\n");
  EXPECT_TRUE(eventually([&] { return logs.count("[PeldaIPC] Pelda ready") == 2; }));
}

// Told to terminate, the companion may die with our last lines unread: the socket's reset is
// then its ordinary close. Any other reset is a failure of the link.
TEST_F(InboundTest, AResetAfterTerminateIsTheOverlaysOrdinaryClose) {
  // The stop runs beside the terminate write, on the same strand: the hook must not wait for
  // the line, only for the reader, which runs apart.
  process->on_stop([&] {
    end->reset();
    // Waiting inside the hook makes the reader meet the reset while the shutdown is still under
    // way.
    EXPECT_TRUE(eventually([&] { return !core->connected(); }));
  });
  EXPECT_TRUE(call(core->shutdown()).ok());
  // The hook is taken off so that a later stop would not reset the pipe again.
  process->on_stop(nullptr);
  EXPECT_TRUE(running_->wait_for(10s).ok());
  running_.reset();
  EXPECT_TRUE(logged(log::Level::Info, "[PeldaIPC] Connection closed by pelda"));
  EXPECT_FALSE(logs.contains("Read error"));
}

TEST_F(InboundTest, AResetWhileRunningIsAReadError) {
  // No terminate has been sent here, so the same reset is logged as an error and not as a close.
  end->reset();
  EXPECT_TRUE(logged(log::Level::Error, "[PeldaIPC] Read error: Connection reset by peer"));
  EXPECT_TRUE(eventually([&] { return !core->connected(); }));
  EXPECT_FALSE(logs.contains("Connection closed by pelda"));
}

TEST_F(InboundTest, InvalidUtf8IsAReadErrorThatTakesTheLinkDown) {
  overlay_sends("{\"type\":\"log\",\"level\":\"info\",\"message\":\"\xff\"}\n");
  EXPECT_TRUE(
      logged(log::Level::Error, "[PeldaIPC] Read error: stream did not contain valid UTF-8"));
  // A line that is not valid UTF-8 ends the link, unlike one that is merely bad JSON, which is
  // logged and skipped.
  EXPECT_TRUE(eventually([&] { return !core->connected(); }));
  EXPECT_FALSE(logs.contains("[Pelda] "));
}

}  // namespace
}  // namespace desktop::services::pelda_ipc
