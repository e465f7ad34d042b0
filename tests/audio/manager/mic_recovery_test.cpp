#include "audio/manager/mic_recovery.h"

#include "audio/manager/worker_fixture.h"

namespace desktop::audio::manager {
namespace {

using Kind = RecoveryStep::Kind;

TEST(MicRecoveryState, StepsThroughFastAttemptsThenTheBackground) {
  const MicRecoveryPolicy policy;
  const runtime::Clock::time_point t0{std::chrono::hours(5)};
  struct Case {
    MicRecoveryState state;
    RecoveryStep step;
    RecoveryPhase phase;
  };
  const auto max = std::numeric_limits<std::uint32_t>::max();
  const std::vector<Case> cases = {
      {{RecoveryPhase::Idle, 2, t0}, {Kind::Idle, 2, t0}, RecoveryPhase::Idle},
      {{RecoveryPhase::Fast, 1, t0}, {Kind::FastAttempt, 2, t0 + 1s}, RecoveryPhase::Fast},
      {{RecoveryPhase::Fast, 2, t0}, {Kind::FastAttempt, 3, t0 + 2s}, RecoveryPhase::Fast},
      {{RecoveryPhase::Fast, 3, t0}, {Kind::Exhausted, 4, t0 + 30s}, RecoveryPhase::Degraded},
      {{RecoveryPhase::Degraded, 4, t0},
       {Kind::BackgroundAttempt, 5, t0 + 30s},
       RecoveryPhase::Degraded},
      {{RecoveryPhase::Degraded, max, t0},
       {Kind::BackgroundAttempt, max, t0 + 30s},
       RecoveryPhase::Degraded},
  };
  for (const auto& c : cases) {
    auto state = c.state;
    EXPECT_EQ(state.next_step(policy, t0), c.step) << int(c.state.phase) << " " << c.state.attempt;
    EXPECT_EQ(state.phase, c.phase);
    EXPECT_EQ(state.attempt, c.step.attempt);
  }
}

TEST(MicRecoveryState, DelaysAreCappedAndSaturateInsteadOfOverflowing) {
  MicRecoveryPolicy policy;
  policy.max_fast_attempts = 1000;
  EXPECT_EQ(fast_delay(policy, 0), 500ms);
  EXPECT_EQ(fast_delay(policy, 5), 16s);
  EXPECT_EQ(fast_delay(policy, 6), 30s);
  EXPECT_EQ(fast_delay(policy, 200), 30s);  // 2^200 fits nothing
  policy.multiplier = 0xFFFFFFFFu;
  EXPECT_EQ(fast_delay(policy, 3), 30s);
  const runtime::Clock::time_point t0{std::chrono::hours(5)};
  MicRecoveryState state{RecoveryPhase::Fast, 63, t0};
  EXPECT_EQ(state.next_step(policy, t0), (RecoveryStep{Kind::FastAttempt, 64, t0 + 30s}));
}

// Sessions in mode "chat": no processor of their own that would report stalls as time passes.
struct Recovery : WorkerFixture {
  std::vector<runtime::Clock::time_point> attempt_at;
  std::vector<records::MicrophoneRecoveryAttempt> attempts;
  std::mutex mutex;

  Recovery() {
    events->observe([this](const records::AppEvent& e) {
      if (auto* a = std::get_if<records::MicrophoneRecoveryAttempt>(&e)) {
        std::lock_guard lock(mutex);
        attempts.push_back(*a);
        attempt_at.push_back(clock->now());
      }
    });
  }
  std::size_t attempt_count() {
    std::lock_guard lock(mutex);
    return attempts.size();
  }
  // Copies, so that no lock is held while the session publishes.
  std::vector<runtime::Clock::time_point> attempt_times() {
    std::lock_guard lock(mutex);
    return attempt_at;
  }
  std::vector<records::MicrophoneRecoveryAttempt> attempts_made() {
    std::lock_guard lock(mutex);
    return attempts;
  }
  // Waits until attempt `n` was made and its restart has been finished.
  void wait_for_attempt(std::size_t n) {
    ASSERT_TRUE(wait_until([&] { return attempt_count() >= n; })) << "attempt " << n;
    sync();
    ASSERT_TRUE(wait_until([&] { return idle_restarts(); }));
    sync();  // the loop is past the restart's end (and its deadline move)
  }
  // No restart running: every started one has reported back.
  bool idle_restarts() {
    return logs.count("🔄 Restarting audio capture (") ==
           logs.count("✅ Microphone stream restarted on") +
               logs.count("❌ Failed to restart mic stream on");
  }
  // Advances to the next timer step, waiting for the session to act on it.
  void step(runtime::Clock::duration d, std::size_t expected_attempts) {
    clock->advance(d);
    wait_for_attempt(expected_attempts);
  }
  void fail_everything() {
    for (const char* id : {"fake:mic", "fake:usb", "fake:bt", "(default)"})
      opener->fail(id, "device busy");
  }
  std::size_t opens_of(const std::string& id) const {
    auto all = opener->opened();
    return std::size_t(std::count(all.begin(), all.end(), id));
  }
};

TEST_F(Recovery, EveryRestartFailingAfterAStallRunsTheFastThenTheBackgroundSchedule) {
  start("chat");
  const auto t0 = clock->now();
  fail_everything();
  events->clear();
  publish(records::MicrophoneStreamStalled{6});
  wait_for_attempt(1);
  EXPECT_TRUE(
      logs.contains("❌ Mic stream stalled (6s, device \"Desk Mic\"), starting automatic "
                    "recovery (attempt 1/3)",
                    log::Level::Error));
  EXPECT_TRUE(logs.contains("🔄 Restarting audio capture (SameDevice)..."));
  step(500ms, 2);
  EXPECT_TRUE(logs.contains("🔧 Mic recovery attempt 2/3 (backoff elapsed)", log::Level::Warn));
  step(1s, 3);
  step(2s, 4);
  step(30s, 5);
  step(30s, 6);

  const std::vector<runtime::Clock::duration> expected_at = {0s,     500ms,   1500ms,
                                                             3500ms, 33500ms, 63500ms};
  const auto at = attempt_times();
  const auto made = attempts_made();
  ASSERT_EQ(at.size(), expected_at.size());
  for (std::size_t i = 0; i < expected_at.size(); ++i) {
    EXPECT_EQ(at[i] - t0, expected_at[i]) << "attempt " << i + 1;
    EXPECT_EQ(made[i], (records::MicrophoneRecoveryAttempt{std::uint32_t(i + 1), 3}));
  }
  const std::string last_error =
      "Max recovery attempts exhausted. Last error: Failed to restart mic stream on \"Desk Mic\": "
      "device busy";
  EXPECT_EQ(events->events_of<records::MicrophoneRecoveryFailed>(),
            (std::vector<records::MicrophoneRecoveryFailed>{{last_error}}));
  EXPECT_TRUE(
      logs.contains("❌ All fast mic recovery attempts exhausted — session degraded (no "
                    "microphone), retrying now and then every 29s. " +
                        last_error,
                    log::Level::Error));
  EXPECT_TRUE(logs.contains("🔧 Background mic recovery attempt 5 (next in 29s)", log::Level::Info));
  EXPECT_TRUE(logs.contains("🔧 Background mic recovery attempt 6 (next in 29s)"));
  // The recovered-failed event comes before the attempt it announces.
  auto names = events->names();
  auto failed = std::find(names.begin(), names.end(), "MicrophoneRecoveryFailed");
  ASSERT_NE(failed, names.end());
  EXPECT_EQ(*(failed + 1), "MicrophoneRecoveryAttempt");

  publish(records::MicrophoneStreamStalled{40});
  EXPECT_TRUE(
      logs.contains("Ignoring MicrophoneStreamStalled — recovery already in progress "
                    "(attempt 6, background phase)",
                    log::Level::Debug));
}

TEST_F(Recovery, ASessionWithoutAnyInputStartsRecoveringBeforeItsFirstEvent) {
  fail_everything();
  start("chat");
  wait_for_attempt(1);
  EXPECT_TRUE(
      logs.contains("🔧 No microphone opened at session start, starting automatic "
                    "recovery (attempt 1/3): no input device could be opened (2 tried)",
                    log::Level::Warn));
  EXPECT_TRUE(logs.contains("🔄 Restarting audio capture (NextDevice)..."));
  step(500ms, 2);
  step(1s, 3);
  step(2s, 4);
  auto failed = events->events_of<records::MicrophoneRecoveryFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(
      failed[0].reason.starts_with("Max recovery attempts exhausted. Last error: Failed "
                                   "to restart mic stream on "))
      << failed[0].reason;
}

TEST_F(Recovery, WithNoErrorRecordedTheReasonIsThePlainText) {
  // Every restart opens a stream, but no frames follow: each success pushes the next attempt to
  // 2 s after it, and the fast attempts run out without an error.
  start("chat");
  publish(records::MicrophoneStreamStalled{6});
  wait_for_attempt(1);
  step(2s, 2);
  step(2s, 3);
  step(2s, 4);
  EXPECT_EQ(events->events_of<records::MicrophoneRecoveryFailed>(),
            (std::vector<records::MicrophoneRecoveryFailed>{{"Max recovery attempts exhausted"}}))
      << dump();
}

TEST_F(Recovery, NextDeviceWalksTheInputsAndStartsOverWhenNoneIsLeft) {
  host->add_device({.endpoint = "bt", .name = "BT Headset"});
  start("chat");
  fail_everything();
  publish(records::MicrophoneStreamStalled{6});
  wait_for_attempt(1);  // SameDevice: Desk Mic
  step(500ms, 2);       // USB Mic
  step(1s, 3);          // BT Headset
  step(2s, 4);          // nothing untried: the first entry, with the tried list cleared
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{"fake:mic", "fake:mic", "fake:usb", "fake:bt", "fake:mic"}));
  step(30s, 5);  // the list was cleared, then Desk Mic failed again: USB Mic is next
  EXPECT_EQ(opener->opened().back(), "fake:usb");
}

TEST_F(Recovery, DefaultDeviceWithoutADefaultEntryOpensTheSystemDefault) {
  // The system default's id cannot be read, so no listed entry is marked default.
  host->add_device({.endpoint = "sys", .name = "System Default", .id_fails = true});
  host->set_default_input("sys");
  start("chat");
  events->clear();
  publish(records::RestartAudioStream{});
  ASSERT_TRUE(logged("✅ Microphone stream restarted on \"system default\""));
  EXPECT_EQ(opener->opened().back(), "(default)");
  for (const auto& changed : events->events_of<records::DeviceChanged>())
    EXPECT_TRUE(changed.value.device_name.starts_with("barrier-")) << changed.value.device_name;
  publish(records::MicrophoneStreamStalled{6});  // the session no longer names a device
  EXPECT_TRUE(logs.contains("(6s, device \"system default\")"));
}

TEST_F(Recovery, ARestartToAnotherDeviceAnnouncesItOnceTheSameDeviceNot) {
  start("chat");
  events->clear();
  publish(records::MicrophoneStreamStalled{6});  // SameDevice: Desk Mic again
  ASSERT_TRUE(logged("✅ Microphone stream restarted on \"Desk Mic\""));
  host->set_default_input("usb");
  publish(records::RestartAudioStream{});
  ASSERT_TRUE(logged("✅ Microphone stream restarted on \"USB Mic\""));
  sync();
  std::vector<std::string> announced;
  for (const auto& changed : events->events_of<records::DeviceChanged>())
    if (!changed.value.device_name.starts_with("barrier-"))
      announced.push_back(changed.value.device_id);
  EXPECT_EQ(announced, std::vector<std::string>{"fake:usb"});
}

TEST_F(Recovery, RequestsWhileARestartRunsAreQueuedOnceOrDropped) {
  start("chat");
  host->set_hang_on_drop("mic", true);
  publish(records::RestartAudioStream{});  // hangs while it closes Desk Mic
  ASSERT_TRUE(logged("🔄 Restarting audio capture (DefaultDevice)..."));
  publish(records::MicrophoneStreamStalled{6});
  for (int i = 0; i < 3; ++i) publish(records::RestartAudioStream{});
  EXPECT_EQ(logs.count("🔄 Mic restart (SameDevice) skipped: one is already in flight"), 1u);
  EXPECT_EQ(logs.count("🔄 Mic restart (DefaultDevice) queued behind the one in flight"), 3u);
  EXPECT_TRUE(logs.contains("Cancelling ongoing mic recovery due to RestartAudioStream"));

  host->set_hang_on_drop("mic", false);
  host->release_hangs();
  ASSERT_TRUE(logged("✅ Microphone stream restarted on \"Desk Mic\"", 2));
  sync();
  EXPECT_EQ(logs.count("🔄 Restarting audio capture (DefaultDevice)..."), 2u);
}

TEST_F(Recovery, ASuccessfulRestartGivesTheNewStreamTwoSecondsBeforeTheNextAttempt) {
  start("chat");
  publish(records::MicrophoneStreamStalled{6});
  wait_for_attempt(1);
  ASSERT_TRUE(logs.contains("✅ Microphone stream restarted on \"Desk Mic\""));
  clock->advance(1500ms);
  sync();
  EXPECT_EQ(attempt_count(), 1u);
  step(500ms, 2);
  const auto at = attempt_times();
  EXPECT_EQ(at[1] - at[0], 2s);
}

TEST_F(Recovery, FramesDuringARecoveryEndItAndALaterStallStartsAgainAtOne) {
  start("chat");
  fail_everything();
  publish(records::MicrophoneStreamStalled{6});
  wait_for_attempt(1);
  step(500ms, 2);
  publish(records::MicrophoneFramesStarted{});
  EXPECT_TRUE(
      logs.contains("✅ Mic frames flowing during automatic recovery (attempt 2, first "
                    "frames of the session), cancelling retries",
                    log::Level::Info));
  clock->advance(3s);
  sync();
  EXPECT_EQ(attempt_count(), 2u);

  publish(records::MicrophoneStreamStalled{7});
  wait_for_attempt(3);
  EXPECT_EQ(attempts_made().back(), (records::MicrophoneRecoveryAttempt{1, 3}));
  EXPECT_EQ(logs.count("starting automatic recovery (attempt 1/3)"), 2u);
}

TEST_F(Recovery, RecoveredAfterAStallIsNamedSo) {
  start("chat");
  publish(records::MicrophoneStreamStalled{6});
  wait_for_attempt(1);
  publish(records::MicrophoneStreamRecovered{});
  EXPECT_TRUE(logs.contains("(attempt 1, recovered after stall), cancelling retries"));
  publish(records::MicrophoneStreamRecovered{});
  EXPECT_EQ(logs.count("cancelling retries"), 1u);
}

// A wedged device must not be picked again while its first restart is still stuck in it.
TEST_F(Recovery, AWatchdogTimeOutNamesTheWedgedDeviceAndTheWalkMovesOn) {
  host->add_device({.endpoint = "bt", .name = "BT Headset", .hang_on_build = true});
  start("chat");
  opener->fail("fake:mic", "device busy");
  publish(records::MicrophoneStreamStalled{6});
  wait_for_attempt(1);  // SameDevice: Desk Mic fails
  step(500ms, 2);       // USB Mic opens; the deadline moves 2 s out
  opener->fail("fake:usb", "unplugged");
  clock->advance(2s);  // attempt 3: NextDevice is BT Headset, whose open hangs
  ASSERT_TRUE(wait_until([&] { return attempt_count() >= 3; }));
  ASSERT_TRUE(wait_until([&] { return opens_of("fake:bt") == 1; }));
  // The watchdog gives up after 10 s; the attempts that fall due meanwhile are skipped.
  for (int i = 0; i < 20 && !logs.contains("wedged device?"); ++i) {
    clock->advance(1s);
    sync();
  }
  ASSERT_TRUE(
      logs.contains("❌ Failed to restart mic stream on \"BT Headset\": mic restart did "
                    "not complete within 10s (wedged device?); abandoned",
                    log::Level::Error));
  // Later walks skip it, or refuse it while its open is still stuck: never a second open.
  for (int i = 0; i < 4; ++i) {
    clock->advance(30s);
    sync();
    ASSERT_TRUE(wait_until([&] { return idle_restarts(); }));
    sync();  // the loop is past the restart's end (and its deadline move)
  }
  EXPECT_EQ(opens_of("fake:bt"), 1u);
  host->release_hangs();
}

TEST_F(Recovery, AWatchdogTimeOutOnAHungCloseNamesTheDeviceBeingClosed) {
  start("chat");
  host->set_hang_on_drop("mic", true);
  publish(records::RestartAudioStream{});
  ASSERT_TRUE(logged("🔄 Restarting audio capture (DefaultDevice)..."));
  ASSERT_TRUE(wait_until([&] {
    if (logs.contains("wedged device?")) return true;
    clock->advance(1s);
    return false;
  }));
  EXPECT_TRUE(
      logs.contains("❌ Failed to restart mic stream on \"Desk Mic\": mic restart did not "
                    "complete within 10s (wedged device?); abandoned"));
  // A restart right after starts at once, and does not reopen the device still closing.
  publish(records::RestartAudioStream{});
  ASSERT_TRUE(
      logged("❌ Failed to restart mic stream on \"Desk Mic\": device \"Desk Mic\" is "
             "still held by an earlier restart that did not finish"));
  EXPECT_EQ(opens_of("fake:mic"), 1u);  // the session start's only
  host->set_hang_on_drop("mic", false);
  host->release_hangs();
  ASSERT_TRUE(logged("abandoned after the old stream's drop; not opening"));
}

TEST_F(Recovery, StopCaptureLeavesARestartInFlightBehindAndItOpensNothing) {
  start("chat");
  host->set_hang_on_drop("mic", true);
  publish(records::RestartAudioStream{});
  ASSERT_TRUE(logged("🔄 Restarting audio capture (DefaultDevice)..."));
  events->publish(records::StopCapture{});
  // The abandoned body still holds a microphone sender: the processor outlives the 500 ms.
  ASSERT_TRUE(wait_until([&] {
    if (thread.is_finished()) return true;
    clock->advance(100ms);
    return false;
  }));
  EXPECT_TRUE(thread.join().ok());
  const auto opened = opener->opened().size();
  host->set_hang_on_drop("mic", false);
  host->release_hangs();
  ASSERT_TRUE(
      logged("🔄 Mic restart (DefaultDevice) abandoned after the old stream's drop; not "
             "opening",
             1));
  EXPECT_EQ(opener->opened().size(), opened);
}

}  // namespace
}  // namespace desktop::audio::manager
