// The recognising side of the fake speech server. SpeechRecogniser is handed the utterances a
// test will speak (waveform and text); it finds them in the audio of one channel by the
// normalised correlation of short-time level envelopes (10 ms frames, in dB, so the path's gain
// does not matter), and reports each match once with its start on that channel's clock.
// SpeechDecoder hears any English speech with pocketsphinx, for the local preset's server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace desktop::fakes {

struct KnownUtterance {
  std::string text;
  std::vector<float> samples;  // mono
  std::uint32_t rate = 16000;
};

struct Recognised {
  std::size_t utterance = 0;  // index into the known utterances
  double start = 0.0;         // seconds on the channel's clock
  double duration = 0.0;
  double score = 0.0;  // the correlation at the match
};

// The level envelope of `samples`: one value per 10 ms frame, in dB, floored at -70 dB.
std::vector<float> level_envelope(std::span<const float> samples, std::uint32_t rate);

class SpeechRecogniser {
 public:
  // Matches scoring at least `threshold` count. 0.75 came from measuring the meeting fixture:
  // a line alone scored 0.95 and above, a near line under the far side's echo 0.8 to 0.87, and
  // no line crossed it anywhere but at its own place.
  explicit SpeechRecogniser(const std::vector<KnownUtterance>& known, double threshold = 0.75);

  // Feeds the channel's next samples (at `rate`); answers the matches now complete.
  std::vector<Recognised> feed(std::span<const float> samples, std::uint32_t rate);
  // The matches still held back waiting for a better score nearby (the stream ends).
  std::vector<Recognised> flush();
  // Seconds on the channel's clock before which every match has been reported or ruled out
  // (infinity without utterances).
  double decided_until() const;

 private:
  struct Template {
    std::vector<float> env;  // zero mean, unit norm
    std::size_t next_lag = 0;
    bool holding = false;
    std::size_t held_lag = 0;
    double held_score = 0.0;
  };
  double score_at(const Template& t, std::size_t lag) const;
  std::vector<Recognised> scan(bool final);
  Recognised make(std::size_t index, const Template& t) const;

  std::vector<Template> templates_;
  double threshold_;
  std::vector<float> env_;      // the channel's envelope so far
  std::vector<float> partial_;  // samples of the frame not yet complete
};

// The utterances of a directory: each NAME.wav (16-bit PCM, mono) with its text in NAME.txt,
// in name order. Empty when the directory holds none or cannot be read.
std::vector<KnownUtterance> load_known_utterances(const std::string& directory);

struct HeardWord {
  std::string word;
  double start = 0.0;  // seconds on the channel's clock
  double end = 0.0;
};

struct Heard {
  std::string text;
  double start = 0.0;  // seconds on the channel's clock
  double duration = 0.0;
  bool is_final = false;         // false: the best guess so far of speech still going on
  std::vector<HeardWord> words;  // finals only
};

// Continuous recognition of one channel with pocketsphinx's US English model: interim guesses
// about every half second of speech, a final with word times once the speech pauses.
class SpeechDecoder {
 public:
  SpeechDecoder();
  ~SpeechDecoder();
  SpeechDecoder(SpeechDecoder&&) noexcept;
  SpeechDecoder& operator=(SpeechDecoder&&) noexcept;

  // False when the model is not installed (the decoder then hears nothing).
  static bool available();

  std::vector<Heard> feed(std::span<const float> samples, std::uint32_t rate);
  std::vector<Heard> flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::fakes
