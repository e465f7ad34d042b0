#include "audio/manager/stream_timeline.h"

#include <gtest/gtest.h>

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;
using Clock = runtime::Clock;

// Steady flow of `n` chunks of 1024 frames, each arriving one period after the last, `late` more
// for every odd one (jitter of the capture path); answers when the next is due.
Clock::time_point flow(StreamTimeline& t, Clock::time_point at, int n, Clock::duration late) {
  for (int i = 0; i < n; ++i) {
    t.steady(at + (i % 2 ? late : 0ms));
    t.carried(1024);
    at += 64ms;
  }
  return at;
}

TEST(StreamTimeline, OwesTheTimeTheStreamFellBehindItsLeastSteadyLag) {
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
    StreamTimeline t(start);
    const auto next = flow(t, start, 100, c.jitter);
    EXPECT_EQ(t.owed(next + c.gap, c.queued), c.owed);
  }
}

TEST(StreamTimeline, OwesNothingBeforeSteadyFlowAndFollowsASlowDrift) {
  const Clock::time_point start{};
  StreamTimeline t(start);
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

}  // namespace
}  // namespace desktop::audio::manager
