#include "audio/manager/capture_timeline.h"

#include <gtest/gtest.h>

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;
using Clock = runtime::Clock;

// Steady flow of `n` chunks of 1024 frames, each arriving one period after the last, `late` more
// for every odd one (jitter of the capture path); answers when the next is due.
Clock::time_point flow(CaptureTimeline& t, Clock::time_point at, int n, Clock::duration late) {
  for (int i = 0; i < n; ++i) {
    t.steady(at + (i % 2 ? late : 0ms));
    t.carried(1024);
    at += 64ms;
  }
  return at;
}

TEST(CaptureTimeline, OwesTheTimeTheStreamFellBehindItsLeastSteadyLag) {
  struct Case {
    const char* name;
    Clock::duration jitter, gap;
    std::size_t queued;  // frames of the lane still waiting
    std::size_t owed;
  };
  const Case cases[] = {
      {"a gap of a second", 0ms, 1000ms, 0, 16000},
      {"a gap of a second under jitter: the least lag is the path's own", 30ms, 1000ms, 0, 16000},
      {"a late chunk is no gap", 40ms, 40ms, 0, 0},
      {"half of the gap still queued", 0ms, 1000ms, 8000, 8000},
      {"all of it queued", 0ms, 1000ms, 16000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    CaptureTimeline t(start);
    const auto next = flow(t, start, 100, c.jitter);
    EXPECT_EQ(t.owed(next + c.gap, c.queued), c.owed);
  }
}

TEST(CaptureTimeline, OwesNothingBeforeSteadyFlowAndFollowsASlowDrift) {
  const Clock::time_point start{};
  CaptureTimeline t(start);
  EXPECT_EQ(t.owed(start + 10s, 0), 0u);
  // The capture path's delay grows by 50 ms over a minute (a device clock a little slow): the
  // least lag follows it, so a minute on, the stream is not behind.
  auto at = start;
  for (int i = 0; i < 940; ++i) {
    t.steady(at + i * 50ms / 940);
    t.carried(1024);
    at += 64ms;
  }
  EXPECT_EQ(t.owed(at + 50ms, 0), 0u);
  // Half a second more is a gap of about that, not of the 0.55 s a least lag kept from the start
  // would make of it.
  const std::size_t owed = t.owed(at + 550ms, 0);
  EXPECT_GE(owed, 8000u);
  EXPECT_LE(owed, 8200u);
}

// After a fill, audio that would run the stream more than a quarter of a second ahead of the time
// is the gap's own, come late (a frozen server rendering what it missed): a surplus, for a few
// seconds after the fill. Steady flow never is one.
TEST(CaptureTimeline, AudioOfAFilledGapThatComesLateIsASurplus) {
  const Clock::time_point start{};
  CaptureTimeline t(start);
  auto at = flow(t, start, 100, 0ms);
  EXPECT_FALSE(t.surplus(at, 1024)) << "no fill, no surplus";
  at += 2s;  // a gap, filled
  const std::size_t fill = t.owed(at, 0);
  t.carried(fill);
  t.filled(at, fill);
  // The gap's audio after all, twice as fast as real time: the stream keeps within a quarter of a
  // second of the time, whatever the pace.
  int carried = 0;
  for (int i = 0; i < 62; ++i, at += 32ms) {
    if (!t.surplus(at, 1024)) {
      t.carried(1024);
      ++carried;
    }
  }
  EXPECT_GE(carried, 31 + 3);
  EXPECT_LE(carried, 31 + 4);
  // Steady flow again, a period on: all of it carried.
  at += 64ms;
  for (int i = 0; i < 40; ++i, at += 64ms) {
    EXPECT_FALSE(t.surplus(at, 1024));
    t.carried(1024);
  }
  EXPECT_TRUE(t.after_fill(at));
  EXPECT_FALSE(t.after_fill(at + 15s));
  EXPECT_FALSE(t.surplus(at + 15s, 100 * 1024)) << "only for a while after the fill";

  // No more is left out than the fill stood for, however much comes.
  CaptureTimeline u(start);
  at = flow(u, start, 100, 0ms) + 1024ms;
  const std::size_t short_fill = u.owed(at, 0);
  u.carried(short_fill);
  u.filled(at, short_fill);
  std::size_t left_out = 0;
  for (int i = 0; i < 64; ++i) {
    if (u.surplus(at, 1024))
      left_out += 1024;
    else
      u.carried(1024);
  }
  EXPECT_EQ(left_out, short_fill);
  EXPECT_FALSE(u.after_fill(at));
}

// A gap is filled with at most the silence asked for; the rest is skipped time. Either way the
// stream carried all of it, without the microphone, and later audio is weighed against it.
TEST(CaptureTimeline, AFillIsSilenceUpToItsCapAndSkippedTimeBeyond) {
  struct Case {
    const char* name;
    Clock::duration gap;
    std::size_t most_silence, silence, skipped;
  };
  const Case cases[] = {
      {"a short gap is all silence", 1000ms, 48000, 16000, 0},
      {"a long gap: silence up to the cap, the rest skipped", 10min, 48000, 48000,
       600 * 16000 - 48000},
      {"no gap, no fill", 100ms, 48000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    CaptureTimeline t(start);
    const auto back = flow(t, start, 100, 0ms) + c.gap;
    EXPECT_EQ(t.mic_came(start + 99 * 64ms), 0u);
    const auto fill = t.fill(back, 0, c.most_silence);
    EXPECT_EQ(fill.silence, c.silence);
    EXPECT_EQ(fill.skipped, c.skipped);
    EXPECT_EQ(t.owed(back, 0), 0u) << "the stream is back on the capture's time";
    EXPECT_EQ(t.mic_came(back), (fill.frames() + 512) / 1024) << "carried without the mic";
  }
}

// System audio beside silence counts as carried without the microphone whether it is carried
// or left out; what was left out of a gap is told once, when no more of it can come.
TEST(CaptureTimeline, AdmitCountsWhatGoesWithoutTheMicrophoneAndTellsWhatWasLeftOut) {
  const Clock::time_point start{};
  CaptureTimeline t(start);
  auto at = flow(t, start, 100, 0ms) + 2s;
  const auto fill = t.fill(at, 0, 48000);
  ASSERT_EQ(fill.frames(), 32000u);
  (void)t.mic_came(at);
  std::size_t left_out = 0;
  for (int i = 0; i < 10; ++i) left_out += t.admit(at, 1024, false).carry ? 0 : 1024;
  // The gap's audio, come all at once after its silence: all that runs the stream more than a
  // quarter of a second ahead.
  EXPECT_EQ(left_out, 7u * 1024);
  EXPECT_EQ(t.mic_came(at), 10u);
  at += 20s;
  const auto later = t.admit(at, 1024, true);
  EXPECT_TRUE(later.carry);
  EXPECT_EQ(later.left_out, 7u * 1024);
  EXPECT_EQ(t.admit(at, 1024, true).left_out, 0u) << "told once";
  EXPECT_EQ(t.mic_came(at), 0u);
}

TEST(CaptureTimeline, PeriodsLostAreTheTimeSinceTheLastChunkLessWhatComesNow) {
  struct Case {
    Clock::duration since;
    std::size_t brought, lost;
  };
  const Case cases[] = {{64ms, 1, 0}, {128ms, 1, 1}, {100ms, 1, 1},
                        {95ms, 1, 0}, {640ms, 3, 7}, {64ms, 4, 0}};
  for (const auto& c : cases) {
    const Clock::time_point start{};
    CaptureTimeline t(start);
    (void)t.mic_came(start + 1s);
    EXPECT_EQ(t.periods_lost(start + 1s + c.since, c.brought), c.lost)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.since).count() << " ms";
  }
}

}  // namespace
}  // namespace desktop::audio::manager
