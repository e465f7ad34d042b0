#include "audio/manager/chunk_signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/manager/health_window.h"
#include "audio/manager/stand_in_canceller.h"
#include "audio/recording_bus.h"
#include "fakes/log_capture.h"

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;

struct Signal : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<testing::RecordingBus> events = std::make_shared<testing::RecordingBus>();
  fakes::LogCapture logs{log::Level::Debug};
  // With a gain of 0.5, a 0.2 microphone sample comes back as 0.1 if a canceller ran and as 0.2 if
  // none did.
  desktop::testing::StandInCancellers cancellers{0.5f};
  HealthWindow window{clock->now(), 0.0, false};

  // Passes both the maker, for cancellers needed later, and a first canceller made here, so
  // `cancellers.made` is already 1 when this returns.
  ChunkSignal make(bool active) {
    auto maker = cancellers.maker();
    return ChunkSignal(1, clock, events, maker, maker(), active);
  }
};

const std::vector<float> kMic(1024, 0.2f), kRef(1024, 0.3f), kNone;

// Whether the canceller runs, with what reference, and what the stream's channel carries.
TEST_F(Signal, CancelsWithTheReferenceOrSilenceOnlyWhileActiveAndSystemAudioArrives) {
  struct Case {
    const char* name;
    bool active, arriving, with_reference;
    bool cancelled;
    float reference;  // what the canceller was given, when it ran
  };
  const Case cases[] = {
      {"active, with its reference", true, false, true, true, 0.3f},
      {"active, late reference while system audio arrives", true, true, false, true, 0.0f},
      {"active, no system audio at all", true, false, false, false, 0},
      {"bypassed, with its reference", false, false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancellers.runs = 0;
    ChunkSignal signal = make(c.active);
    // A first chunk with a reference makes system audio count as arriving; its run is cleared so
    // that only the chunk under test is counted.
    if (c.arriving) {
      (void)signal.mic(kMic, kRef, false, window);
      cancellers.runs = 0;
    }
    const auto p = signal.mic(kMic, c.with_reference ? kRef : kNone, false, window);
    ASSERT_EQ(p.size(), kMic.size());
    EXPECT_FLOAT_EQ(p[0], c.cancelled ? 0.1f : 0.2f);
    // Fatal on a mismatch, since the reference below means something only after a run; at(1023)
    // also needs it to span the whole chunk, silence included.
    ASSERT_EQ(cancellers.runs, c.cancelled ? 1 : 0);
    if (c.cancelled) {
      EXPECT_FLOAT_EQ(cancellers.last_reference.at(1023), c.reference);
    }
  }
}

TEST_F(Signal, AnEmptyMicrophoneChunkIsOnlyCounted) {
  ChunkSignal signal = make(true);
  EXPECT_TRUE(signal.mic({}, kRef, false, window).empty());
  EXPECT_EQ(cancellers.runs, 0);
  EXPECT_TRUE(logs.contains("Mic frame empty - skipping (occurrence 1)"));
  EXPECT_EQ(signal.stats().counts().mic_frames, 0u);
}

// Started with the first reference; stopped after 31 chunks in a row without one, not 30.
TEST_F(Signal, SystemAudioStartsWithItsFirstChunkAndStopsAfterThirtyOneWithout) {
  ChunkSignal signal = make(false);
  EXPECT_FALSE(signal.system_arriving());
  (void)signal.mic(kMic, kRef, false, window);
  EXPECT_TRUE(signal.system_arriving());
  EXPECT_EQ(logs.count("System audio frames STARTED arriving"), 1u);
  // Starting at 1 feeds one chunk fewer than the limit, which must not yet count as stopped; the
  // single chunk after it tips the state.
  for (std::uint32_t i = 1; i < kSystemAbsentChunks; ++i) (void)signal.mic(kMic, {}, false, window);
  EXPECT_TRUE(signal.system_arriving());
  (void)signal.mic(kMic, {}, false, window);
  EXPECT_FALSE(signal.system_arriving());
  EXPECT_TRUE(logs.contains("System audio frames STOPPED arriving for 2s (mic passthrough)"));
}

// At most one levels event per interval, from either lane; a closed system lane has no bands.
TEST_F(Signal, LevelsArePublishedOncePerIntervalAndWithoutAClosedSystemLane) {
  ChunkSignal signal = make(false);
  (void)signal.mic(kMic, kRef, false, window);
  EXPECT_EQ(events->count<records::AudioLevels>(), 0u);
  // The first chunk published nothing, as no interval had passed since the signal was made; of the
  // next two, only the first may publish.
  clock->advance(kLevelsInterval);
  (void)signal.mic(kMic, kRef, false, window);
  (void)signal.mic(kMic, kRef, false, window);
  ASSERT_EQ(events->count<records::AudioLevels>(), 1u);
  EXPECT_TRUE(std::get<records::AudioLevels>(events->events().back()).system.has_value());
  clock->advance(kLevelsInterval);
  // The reference is loud here, so the missing system level and default bands come from the closed
  // lane, not from silence.
  signal.system_only(kRef, true);
  ASSERT_EQ(events->count<records::AudioLevels>(), 2u);
  const auto levels = std::get<records::AudioLevels>(events->events().back());
  EXPECT_FALSE(levels.system.has_value());
  EXPECT_EQ(levels.bands, records::BandLevels{});
  EXPECT_EQ(signal.stats().counts().sys_only_frames, 1u);
}

TEST_F(Signal, ClippingTheCancellerAddsIsWarnedOnceIn30Seconds) {
  // 0.2 times 6 is 1.2, past full scale, while the raw microphone stays at 0.2: the clipping is
  // the canceller's own.
  cancellers.gain = 6.0f;
  ChunkSignal signal = make(true);
  for (int i = 0; i < 3; ++i) (void)signal.mic(kMic, kRef, false, window);
  EXPECT_EQ(logs.count("POST-AEC CLIPPING: peak 1.20 exceeds full scale, raw mic peak was 0.20",
                       log::Level::Warn),
            1u);
  // Of the three clipped chunks one was logged and two held back, which the next warning must
  // report.
  clock->advance(30s);
  (void)signal.mic(kMic, kRef, false, window);
  EXPECT_TRUE(
      logs.contains("peak 1.20 exceeds full scale, raw mic peak was 0.20 (sys 0.3000), "
                    "2 more suppressed"));
}

TEST_F(Signal, TurningActiveStartsAFreshCancellerAndOnlyAnActiveOneReports) {
  ChunkSignal signal = make(false);
  EXPECT_EQ(cancellers.made, 1);
  EXPECT_FALSE(signal.statistics().has_value());
  signal.set_active(true);
  EXPECT_EQ(cancellers.made, 2);
  // Already active, so nothing changes hands: the adapted canceller is kept and the count stays at
  // 2.
  signal.set_active(true);
  EXPECT_EQ(cancellers.made, 2);
  EXPECT_TRUE(signal.statistics().has_value());
  signal.rebuild();
  EXPECT_EQ(cancellers.made, 3);
}

}  // namespace
}  // namespace desktop::audio::manager
