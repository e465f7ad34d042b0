// The real engine on a synthetic meeting: how much echo it removes and how much of the near
// speaker it keeps.
#include <gtest/gtest.h>

#include <cstdio>

#include "audio/manager/echo_canceller.h"
#include "fakes/meeting_fixture.h"

namespace desktop::audio::manager {
namespace {

using testing::MeetingOptions;

// The microphone and the reference in 1024-sample pairs, as the processor feeds them; the
// answer put back on the microphone's timeline (the canceller runs one frame late).
std::vector<float> cancel(const testing::MeetingFixture& m) {
  if (testing::running_under_valgrind()) disable_engine_denormal_check();
  auto canceller = make_echo_canceller(16000);
  std::vector<float> out;
  for (std::size_t at = 0; at < m.mic.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, m.mic.size() - at);
    const auto answer =
        canceller->process(std::span(m.mic).subspan(at, n), std::span(m.reference).subspan(at, n));
    out.insert(out.end(), answer.begin(), answer.end());
  }
  out.erase(out.begin(), out.begin() + testing::kMeetingFrame);
  return out;
}

testing::MeetingFixture meeting(const MeetingOptions& options) {
  auto m = testing::make_meeting(options);
  EXPECT_TRUE(m.ok()) << "espeak-ng and sox make the meeting (scripts/setup installs them)";
  return m;
}

TEST(EchoCancellerQuality, RemovesTheEchoAndKeepsTheNearSpeaker) {
  struct Case {
    const char* name;
    MeetingOptions options;
    double max_loss_db;
  };
  const Case cases[] = {
      {"room echo 60 ms late", {.echo_delay_ms = 60}, 4.0},
      // A laptop speaker beside its microphone: loud, and no room to soften it.
      {"direct echo 150 ms late at -8 dB", {.echo_delay_ms = 150, .direct_echo_db = -8.0}, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = meeting(c.options);
    if (!m.ok()) return;
    const auto out = cancel(m);
    const double erle = testing::erle_db(m, out);
    const double loss = testing::near_speech_loss_db(m, out);
    std::printf("%s: ERLE %.1f dB, near-speech loss %.1f dB\n", c.name, erle, loss);
    EXPECT_GE(erle, 30.0);
    EXPECT_LE(loss, c.max_loss_db);
  }
}

// The figures the processor reads every 30 s are the canceller's latest, however long ago the
// previous read was: within 10 s of far speech the delay is found and the filter removes echo.
TEST(EchoCancellerQuality, ItsStatisticsAreTheLatestWhenReadSeldom) {
  struct Case {
    const char* name;
    MeetingOptions options;
  };
  const Case cases[] = {
      {"room echo 60 ms late", {.echo_delay_ms = 60}},
      {"direct echo 150 ms late at -8 dB", {.echo_delay_ms = 150, .direct_echo_db = -8.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = meeting(c.options);
    if (!m.ok()) return;
    if (testing::running_under_valgrind()) disable_engine_denormal_check();
    auto canceller = make_echo_canceller(16000);
    const std::size_t ten_seconds = 10 * testing::kMeetingRate;
    for (std::size_t at = 0; at + 1024 <= ten_seconds; at += 1024) {
      (void)canceller->process(std::span(m.mic).subspan(at, 1024),
                               std::span(m.reference).subspan(at, 1024));
      // One early read, as the processor's first window makes; the next comes 10 s later.
      if (at == 0) (void)canceller->statistics();
    }
    const auto stats = canceller->statistics();
    ASSERT_TRUE(stats.delay_ms && stats.erle_db);
    std::printf("%s: delay %d ms, ERLE %.1f dB, ERL %.1f dB\n", c.name, *stats.delay_ms,
                *stats.erle_db, stats.echo_return_loss_db.value_or(0.0));
    EXPECT_NEAR(*stats.delay_ms, c.options.echo_delay_ms, 20.0);
    EXPECT_GE(*stats.erle_db, 10.0);
  }
}

TEST(EchoCancellerQuality, FollowsAReferenceWhoseClockRunsFast) {
  const auto m = meeting({.echo_delay_ms = 60, .reference_drift_ppm = 50});
  if (!m.ok()) return;
  const double erle = testing::erle_db(m, cancel(m));
  std::printf("ERLE with 50 ppm drift %.1f dB\n", erle);
  EXPECT_GE(erle, 25.0);
}

TEST(EchoCancellerQuality, LeavesNearSpeechWithoutEchoAlone) {
  const auto m = meeting({.echo = false});
  if (!m.ok()) return;
  const double gain = testing::near_gain_db(m, cancel(m), 0);
  std::printf("near speech without echo: %.2f dB\n", gain);
  EXPECT_NEAR(gain, 0.0, 1.5);
}

}  // namespace
}  // namespace desktop::audio::manager
