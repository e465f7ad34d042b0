/*
 * Checks the state behind a recording and the threads that work for it. Fields written under the
 * CaptureState lock are read back as a snapshot, which boils them down to capturing, paused or
 * idle. Further tests cover the shared call counter, the handle that joins a worker thread and
 * reports how it ended, and the slot that holds one such handle at a time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "audio/capture_controller.h"
#include "audio/manager/worker.h"

namespace desktop::records {
namespace {

using Kind = CaptureSnapshot::Kind;

// A snapshot leaves idle only when a meeting is present and the mode is exactly "notes";
// is_running then picks capturing or paused. Case and spaces count, so "Notes" and "notes " give
// idle. An empty meeting id counts as present.
TEST(CaptureSnapshot, OnlyNotesCapturesWithAMeetingShow) {
  struct Case {
    bool running;
    std::optional<std::string> meeting;
    std::optional<std::string> mode;
    CaptureSnapshot expected;
  };
  const Case cases[] = {
      {true, "M", "notes", CaptureSnapshot::capturing("M")},
      {false, "M", "notes", CaptureSnapshot::paused("M")},
      {true, std::nullopt, "notes", CaptureSnapshot::idle()},
      {false, std::nullopt, "notes", CaptureSnapshot::idle()},
      {true, "M", "chat", CaptureSnapshot::idle()},
      {true, "M", "Notes", CaptureSnapshot::idle()},
      {true, "M", "notes ", CaptureSnapshot::idle()},
      {true, "M", std::nullopt, CaptureSnapshot::idle()},
      {true, "", "notes", CaptureSnapshot::capturing("")},
  };
  for (const auto& c : cases) {
    CaptureState state;
    {
      // The inner scope ends the guard's life before snapshot() reads the same state.
      auto fields = state.lock();
      fields->is_running = c.running;
      fields->meeting_id = c.meeting;
      fields->mode = c.mode;
    }
    EXPECT_EQ(state.snapshot(), c.expected)
        << c.running << " " << c.meeting.value_or("<none>") << " " << c.mode.value_or("<none>");
  }
}

TEST(CaptureSnapshot, DebugText) {
  EXPECT_EQ(debug_text(CaptureSnapshot::capturing("m-1")), "Capturing(\"m-1\")");
  EXPECT_EQ(debug_text(CaptureSnapshot::paused("a\"b")), "Paused(\"a\\\"b\")");
  EXPECT_EQ(debug_text(CaptureSnapshot::idle()), "Idle");
}

TEST(CaptureState, StartsIdleWithoutMode) {
  CaptureState state;
  EXPECT_EQ(state.state_snapshot(), (CaptureStateSnapshot{false, std::nullopt, std::nullopt}));
  auto fields = state.copy();
  EXPECT_EQ(fields.owner_call, 0u);
  EXPECT_EQ(fields.mute_generation, 0u);
  EXPECT_EQ(fields.silence_grace_secs, 0.0);
  EXPECT_FALSE(fields.last_stopped_at.has_value());
  EXPECT_FALSE(fields.is_transcriber || fields.os_muted);
}

TEST(CallCounter, NumbersCallsFromOneWithoutRepeats) {
  // The counter outlives a single test, so it is zeroed here for a known start and again at the
  // end.
  audio::CALL_COUNTER = 0;
  EXPECT_EQ(audio::next_call_number(), 1u);
  EXPECT_EQ(audio::next_call_number(), 2u);
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> sum{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // A lost increment would hand out a number twice and leave the sum below (3 + 4002) * 4000 /
      // 2 = 8010000.
      for (int i = 0; i < 1000; ++i) sum += audio::next_call_number();
    });
  for (auto& t : threads) t.join();
  // 3..4002 each taken exactly once.
  EXPECT_EQ(sum.load(), (3u + 4002u) * 4000u / 2u);
  audio::CALL_COUNTER = 0;
}

}  // namespace
}  // namespace desktop::records

namespace desktop::audio::manager {
namespace {

TEST(WorkerJoinHandle, JoinReportsAPanicAsItsMessage) {
  auto ok = WorkerJoinHandle::spawn([] {});
  EXPECT_TRUE(ok.join().ok());
  // An exception leaving a thread's function would end the process, so the handle has to catch it
  // and keep its text for join().
  auto panicked = WorkerJoinHandle::spawn([] { throw std::runtime_error("boom"); });
  auto result = panicked.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "boom");
}

TEST(WorkerJoinHandle, ExitCallbackRunsOnceWhetherRegisteredBeforeOrAfterTheEnd) {
  std::mutex gate;
  // Holding the gate keeps the worker from ending, so the first callback is sure to be registered
  // before the end and calls is still 0.
  gate.lock();
  std::atomic<int> calls{0};
  auto handle = WorkerJoinHandle::spawn([&] { std::lock_guard wait(gate); });
  handle.on_exit([&] { ++calls; });
  EXPECT_EQ(calls.load(), 0);
  gate.unlock();
  ASSERT_TRUE(handle.join().ok());
  EXPECT_EQ(calls.load(), 1);
  // The worker has already ended, so on_exit must run this callback before it returns.
  handle.on_exit([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(AudioWorkerHandle, TakeIfOnlyTakesTheNamedThread) {
  AudioWorkerHandle slot;
  auto first = WorkerJoinHandle::spawn([] {});
  const auto first_id = first.id();
  EXPECT_FALSE(slot.replace(std::move(first)).has_value());
  auto second = WorkerJoinHandle::spawn([] {});
  const auto second_id = second.id();
  auto displaced = slot.replace(std::move(second));
  ASSERT_TRUE(displaced.has_value());
  EXPECT_EQ(displaced->id(), first_id);
  EXPECT_TRUE(displaced->join().ok());
  // The slot now holds the second thread. Asking with the first id must leave it there, so late
  // cleanup for an old worker cannot take its successor.
  EXPECT_FALSE(slot.take_if(first_id).has_value());
  auto taken = slot.take_if(second_id);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->join().ok());
  EXPECT_TRUE(slot.empty());
}

}  // namespace
}  // namespace desktop::audio::manager
