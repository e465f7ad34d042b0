// The fake speech server's recogniser on the end-to-end meeting: what it reports must follow the
// audio it was given, since the meeting test judges the audio path by it.
#include <gtest/gtest.h>

#include <cstdio>

#include "fakes/meeting_script.h"
#include "fakes/speech_recogniser.h"

namespace desktop::fakes {
namespace {

// 48 kHz to 16 kHz as the program sends it (a three-sample mean is low-pass enough for levels).
std::vector<float> at_16k(const std::vector<float>& x) {
  std::vector<float> out(x.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = (x[3 * i] + x[3 * i + 1] + x[3 * i + 2]) / 3.0f;
  return out;
}

// Everything recognised in `audio` (16 kHz), fed 20 ms at a time as the client streams it.
std::vector<Recognised> recognise(const e2e::Meeting& m, const std::vector<float>& audio) {
  SpeechRecogniser ear(m.known());
  std::vector<Recognised> out;
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    const std::size_t n = std::min<std::size_t>(320, audio.size() - at);
    for (const auto& r : ear.feed(std::span(audio).subspan(at, n), 16000)) out.push_back(r);
  }
  for (const auto& r : ear.flush()) out.push_back(r);
  for (const auto& r : out)
    std::printf("  %7.3f %.3f %s\n", r.start, r.score, m.lines[r.utterance].text.c_str());
  return out;
}

// The lines of `side`, each with the time it should be heard at.
std::vector<std::pair<std::size_t, double>> expected(const e2e::Meeting& m, e2e::Side side,
                                                     double shift = 0.0) {
  std::vector<std::pair<std::size_t, double>> out;
  for (std::size_t i = 0; i < m.lines.size(); ++i)
    if (m.lines[i].side == side) out.emplace_back(i, m.lines[i].start + shift);
  return out;
}

void expect_heard(const std::vector<Recognised>& got,
                  std::vector<std::pair<std::size_t, double>> want) {
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.second < b.second; });
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].utterance, want[i].first) << i;
    EXPECT_NEAR(got[i].start, want[i].second, 0.03) << i;
  }
}

class Recogniser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!meeting_.ok()) meeting_ = e2e::make_meeting();
    if (!meeting_.ok()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  }
  static inline e2e::Meeting meeting_;
};

TEST_F(Recogniser, HearsTheFarSideOnceEachAtItsTime) {
  expect_heard(recognise(meeting_, at_16k(meeting_.far)), expected(meeting_, e2e::Side::far));
}

// The microphone without a canceller: the near side, and the far side again, 200 ms late, where
// the near side does not talk over it (the louder near voice masks the echo there).
TEST_F(Recogniser, HearsAnUncancelledEchoAsTheFarSideAgain) {
  auto want = expected(meeting_, e2e::Side::near);
  const auto& lines = meeting_.lines;
  for (auto [i, start] : expected(meeting_, e2e::Side::far, 0.2))
    if (i + 1 == lines.size() || !e2e::meeting_lines()[i + 1].over_previous)
      want.emplace_back(i, start);
  expect_heard(recognise(meeting_, at_16k(meeting_.mic)), want);
}

// A second of audio lost inside a line loses that line; the rest keep their times.
TEST_F(Recogniser, ASecondLostInsideALineLosesThatLine) {
  const auto& lost = meeting_.lines[6];
  auto audio = at_16k(meeting_.far);
  const auto from = std::size_t((lost.start + 0.5) * 16000);
  audio.erase(audio.begin() + std::ptrdiff_t(from), audio.begin() + std::ptrdiff_t(from + 16000));
  std::vector<std::pair<std::size_t, double>> want;
  for (auto [i, start] : expected(meeting_, e2e::Side::far))
    if (i != 6) want.emplace_back(i, start > lost.start ? start - 1.0 : start);
  expect_heard(recognise(meeting_, audio), want);
}

}  // namespace
}  // namespace desktop::fakes
