// The local speech server's ear for speech it was not told of: real words with their times, on
// the clock of the audio it was fed, and nothing for silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/signals.h"
#include "fakes/speech_recogniser.h"

namespace desktop::fakes {
namespace {

// Of the sentences tried, the one the US English model hears best in espeak's US voice.
constexpr const char* kSentence = "I want to go home now.";

std::vector<Heard> hear(const std::vector<float>& audio, std::uint32_t rate) {
  SpeechDecoder decoder;
  std::vector<Heard> out;
  const std::size_t chunk = rate / 50;  // 20 ms, as the program streams
  for (std::size_t at = 0; at < audio.size(); at += chunk) {
    auto part = std::span(audio).subspan(at, std::min(chunk, audio.size() - at));
    for (auto& h : decoder.feed(part, rate)) out.push_back(std::move(h));
  }
  for (auto& h : decoder.flush()) out.push_back(std::move(h));
  return out;
}

std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    std::string plain;
    for (char c : w)
      if (std::isalpha(static_cast<unsigned char>(c)))
        plain += char(std::tolower(static_cast<unsigned char>(c)));
    out.insert(plain);
  }
  return out;
}

class Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SpeechDecoder::available())
      GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/setup installs it)";
  }
};

testing::Wav spoken_sentence() {
  auto dir = std::filesystem::temp_directory_path() / ("decoder-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "speech.wav").string();
  const std::string cmd =
      std::string("espeak-ng -v en-us -s 130 -w '") + path + "' '" + kSentence + "' 2>/dev/null";
  auto speech = std::system(cmd.c_str()) == 0 ? testing::read_wav(path) : testing::Wav{};
  std::filesystem::remove_all(dir);
  return speech;
}

TEST_F(Decoder, HearsWordsOfSpeechItWasNotToldOfWithTheirTimes) {
  auto speech = spoken_sentence();
  ASSERT_FALSE(speech.samples.empty()) << "espeak-ng is needed for this test";

  // 2 s of silence first, so times must count from the start of the audio; espeak's own rate
  // (22.05 kHz) goes through the decoder's conversion.
  const double lead = 2.0;
  std::vector<float> audio(std::size_t(lead * speech.rate), 0.0f);
  audio.insert(audio.end(), speech.samples.begin(), speech.samples.end());
  audio.resize(audio.size() + std::size_t(1.5 * speech.rate), 0.0f);
  const double speech_end = lead + double(speech.samples.size()) / speech.rate;

  auto heard = hear(audio, speech.rate);
  std::vector<Heard> finals, interims;
  for (auto& h : heard) (h.is_final ? finals : interims).push_back(h);
  ASSERT_FALSE(finals.empty());
  EXPECT_FALSE(interims.empty()) << "interim guesses go out while the speech goes on";

  const auto spoken = words_of(kSentence);
  std::size_t right = 0, all = 0;
  for (const auto& f : finals) {
    ASSERT_FALSE(f.words.empty());
    EXPECT_EQ(f.text.find("Speech"), std::string::npos) << f.text;
    for (const auto& w : f.words) {
      ++all;
      right += spoken.count(w.word);
      EXPECT_GE(w.start, lead - 0.3) << w.word;
      EXPECT_LE(w.end, speech_end + 0.5) << w.word;
      EXPECT_LE(w.start, w.end) << w.word;
    }
    EXPECT_NEAR(f.start, f.words.front().start, 1e-9);
  }
  // espeak's voice is far from the model's speakers: some words, not all, come out right.
  EXPECT_GE(right, 2u) << "of " << all << " words heard: " << finals.front().text;
  for (const auto& i : interims) EXPECT_GE(i.start, lead - 0.3);
}

// Each pause ends an utterance; the next one's times still count from the start of the audio.
TEST_F(Decoder, EachUtteranceKeepsItsPlaceOnTheClock) {
  auto speech = spoken_sentence();
  ASSERT_FALSE(speech.samples.empty()) << "espeak-ng is needed for this test";
  const double length = double(speech.samples.size()) / speech.rate;
  std::vector<float> audio;
  std::vector<double> starts;
  for (double lead : {1.0, 2.5, 4.0}) {
    audio.resize(audio.size() + std::size_t(lead * speech.rate), 0.0f);
    starts.push_back(double(audio.size()) / speech.rate);
    audio.insert(audio.end(), speech.samples.begin(), speech.samples.end());
  }
  audio.resize(audio.size() + std::size_t(1.5 * speech.rate), 0.0f);
  std::vector<Heard> finals;
  for (auto& h : hear(audio, speech.rate))
    if (h.is_final) finals.push_back(h);
  ASSERT_EQ(finals.size(), starts.size());
  for (std::size_t i = 0; i < finals.size(); ++i) {
    EXPECT_NEAR(finals[i].start, starts[i], 0.35) << i << ": " << finals[i].text;
    // a word the model missed at the end shortens the span, never lengthens it
    const double end = finals[i].start + finals[i].duration;
    EXPECT_LE(end, starts[i] + length + 0.5) << i;
    EXPECT_GE(end, starts[i] + length / 2) << i;
  }
}

TEST_F(Decoder, SilenceAndQuietNoiseGiveNothing) {
  std::vector<float> silence(16000 * 5, 0.0f);
  EXPECT_TRUE(hear(silence, 16000).empty());
  std::vector<float> hiss(16000 * 5);
  unsigned seed = 1;
  for (auto& s : hiss)
    s = float(int((seed = seed * 1103515245u + 12345u) >> 16) % 200 - 100) / 1e5f;
  EXPECT_TRUE(hear(hiss, 16000).empty());
}

}  // namespace
}  // namespace desktop::fakes
