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

// A final mostly inside what its channel's finals answered already is a repeat; the other
// channel's answers do not count; what is answered on every channel is the least of them.
TEST_F(Timeline, RepeatsAreFinalsMostlyInsideWhatWasAnswered) {
  EXPECT_FALSE(timeline.place_final(0, 0.0, 4.0).repeat);
  EXPECT_EQ(timeline.answered_until(), 0u);
  EXPECT_FALSE(timeline.place_final(1, 0.0, 1.5).repeat);
  EXPECT_EQ(timeline.answered_until(), 48000u);
  timeline.connection_opened(1, 32000);  // a replay from 1 s
  struct Case {
    std::uint32_t channel;
    double start, duration;
    bool repeat;
  };
  const Case cases[] = {
      {0, 0.0, 3.0, true},   // 1-4 s, answered to 4 s
      {0, 1.5, 2.0, true},   // 2.5-4.5 s, its middle at 3.5 s
      {1, 0.5, 1.0, false},  // 1.5-2.5 s on the other channel
      {0, 2.5, 2.0, false},  // 3.5-5.5 s, its middle where the answered ends
      {0, 4.0, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channel << " " << c.start);
    EXPECT_EQ(timeline.place_final(c.channel, c.start, c.duration).repeat, c.repeat);
  }
  EXPECT_EQ(timeline.answered_until(), 32000u * 2 + 16000);  // channel 1's 2.5 s
}

}  // namespace
}  // namespace desktop::services::transcription
