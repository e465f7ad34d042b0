#include "services/transcription/stream_timeline.h"

#include <gtest/gtest.h>

namespace desktop::services::transcription {
namespace {

// Two channels at 16 kHz: 32000 samples a second.
struct Timeline : ::testing::Test {
  Timeline() { timeline.begin(1, std::nullopt, 32000.0, 2); }
  StreamTimeline timeline;
};

// Offsets of a connection map to the capture's timeline through where its audio began and where
// it jumped; before any connection they are the capture's own.
TEST_F(Timeline, ConnectionOffsetsLieWhereTheirAudioLies) {
  EXPECT_DOUBLE_EQ(timeline.place_final(0, 2.5, 0.0).seconds, 2.5);
  timeline.connection_opened(1, 32000 * 10);        // its first sample at 10 s
  timeline.audio_jumped(1, 32000 * 4, 32000 * 20);  // after 4 s of it, 6 s were dropped
  struct Case {
    double connection, capture;
  };
  for (auto c : {Case{0.0, 10.0}, Case{3.5, 13.5}, Case{4.0, 20.0}, Case{7.25, 23.25}}) {
    SCOPED_TRACE(c.connection);
    EXPECT_DOUBLE_EQ(timeline.place_final(1, c.connection, 0.0).seconds, c.capture);
  }
  timeline.connection_opened(2, 0);  // a stale task's call changes nothing
  EXPECT_DOUBLE_EQ(timeline.place_final(1, 0.0, 0.0).seconds, 10.0);
}

// A replayed final is judged by its words: those ending at or before what its channel's finals
// answered are left out, the rest kept from the first of them on; one without word times is
// kept whole. The other channel's answers do not count; what is answered on every channel is
// the least of them.
TEST_F(Timeline, AReplayedFinalKeepsTheWordsPastTheAnsweredPoint) {
  using W = StreamTimeline::WordSpan;
  const W first[] = {{0.0, 4.0}};
  EXPECT_FALSE(timeline.place_final(0, 0.0, 10.0, first).repeat);  // channel 0 answered to 10 s
  EXPECT_EQ(timeline.answered_until(), 0u);
  EXPECT_FALSE(timeline.place_final(1, 0.0, 1.5).repeat);
  EXPECT_EQ(timeline.answered_until(), 48000u);
  timeline.connection_opened(1, 32000 * 6);  // a replay from 6 s
  struct Case {
    const char* what;
    std::vector<W> words;  // in the connection's seconds
    bool repeat;
    std::size_t kept_from;
    double seconds;  // where the kept part starts on the capture's time
  };
  const Case cases[] = {
      {"before: every word ends by 10 s", {{1.9, 2.5}, {2.6, 4.0}}, true, 2, 0.0},
      // Through another connection's offset (a sample carried over to pair the channels).
      {"before, a sample late", {{1.9, 2.5}, {2.6, 4.0 + 1.0 / 16000}}, true, 2, 0.0},
      {"across, mostly before", {{1.9, 3.0}, {3.1, 4.0}, {4.1, 5.0}}, false, 2, 10.1},
      {"across, mostly after", {{3.0, 4.0}, {4.2, 5.0}, {5.1, 6.0}}, false, 1, 10.2},
      {"a word across the point is kept", {{3.5, 4.5}, {4.6, 5.0}}, false, 0, 9.5},
      {"after", {{5.0, 5.5}, {5.6, 6.0}}, false, 0, 11.0},
      {"without word times", {}, false, 0, 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each against the same answered point: a fresh timeline at the same state.
    StreamTimeline t;
    t.begin(1, std::nullopt, 32000.0, 2);
    (void)t.place_final(0, 0.0, 10.0, first);
    t.connection_opened(1, 32000 * 6);
    const double start = c.words.empty() ? 1.0 : c.words.front().start;
    const double end = c.words.empty() ? 5.0 : c.words.back().end;
    auto placed = t.place_final(0, start, end - start, c.words);
    EXPECT_EQ(placed.repeat, c.repeat);
    if (c.repeat) continue;
    EXPECT_EQ(placed.kept_from, c.kept_from);
    EXPECT_NEAR(placed.seconds, c.seconds, 1e-9);
  }
  // The answered point moves to a final's end, whatever was kept of it.
  const W late[] = {{4.0, 5.0}, {5.0, 6.0}};
  EXPECT_FALSE(timeline.place_final(0, 4.0, 2.0, late).repeat);
  EXPECT_TRUE(timeline.place_final(0, 4.0, 2.0, late).repeat);
  EXPECT_EQ(timeline.answered_until(), 48000u);  // channel 1 still at 1.5 s
}

// A turn has no word times: one mostly inside what is answered is a repeat.
TEST_F(Timeline, ATurnMostlyInsideWhatWasAnsweredIsARepeat) {
  EXPECT_FALSE(timeline.place_turn(0.0, 4.0).repeat);
  timeline.connection_opened(1, 32000);                // a replay from 1 s
  EXPECT_TRUE(timeline.place_turn(1.5, 2.0).repeat);   // 2.5-4.5 s, its middle at 3.5 s
  EXPECT_FALSE(timeline.place_turn(2.5, 2.0).repeat);  // 3.5-5.5 s
}

}  // namespace
}  // namespace desktop::services::transcription
