// The real engine on a synthetic meeting: how much echo it removes and how much of the near
// speaker it keeps.
#include <gtest/gtest.h>

#include <cstdio>

#include "audio/manager/echo_canceller.h"
#include "audio/meeting_fixture.h"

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
  const auto m = meeting({.echo_delay_ms = 60});
  if (!m.ok()) return;
  const auto out = cancel(m);
  const double erle = testing::erle_db(m, out);
  const double loss = testing::near_speech_loss_db(m, out);
  std::printf("ERLE %.1f dB, near-speech loss %.1f dB\n", erle, loss);
  EXPECT_GE(erle, 30.0);
  EXPECT_LE(loss, 4.0);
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
