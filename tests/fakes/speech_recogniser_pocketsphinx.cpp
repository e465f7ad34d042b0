// The only user of pocketsphinx: test support and the local speech server, never the program.
#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/speech_recogniser.h"

namespace desktop::fakes {

namespace {

constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us";
constexpr std::uint32_t kRate = 16000;
// An interim guess after each this much speech.
constexpr std::size_t kInterimSamples = kRate / 2;
// The decoder's voice detector reports speech this late (its default pre-speech frames).
constexpr double kPreSpeech = 0.2;

bool shown_word(const char* w) {
  return w && *w && *w != '<' && *w != '[' && std::string_view(w) != "<sil>";
}

// "read(2)" is the dictionary's second pronunciation of "read".
std::string plain_word(std::string w) {
  if (auto paren = w.find('('); paren != std::string::npos && paren > 0) w.resize(paren);
  return w;
}

}  // namespace

struct SpeechDecoder::Impl {
  ps_decoder_t* ps = nullptr;
  std::uint64_t fed = 0;        // samples at 16 kHz given to the decoder
  double resample_phase = 0.0;  // for other rates: where the next output sample falls
  float last_input = 0.0f;
  bool in_speech = false;
  double speech_start = 0.0;           // seconds, once in speech
  std::uint64_t utterance_origin = 0;  // `fed` at the utterance's start
  std::size_t since_interim = 0;
  std::string last_interim;
  std::vector<std::int16_t> pcm;

  Impl() {
    if (!available()) return;
    const std::string model(kModel);
    cmd_ln_t* config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").c_str(), "-lm",
                    (model + "/en-us.lm.bin").c_str(), "-dict",
                    (model + "/cmudict-en-us.dict").c_str(), "-logfn", "/dev/null", nullptr);
    if (!config) return;
    ps = ps_init(config);
    cmd_ln_free_r(config);
    if (ps) ps_start_utt(ps);
  }
  ~Impl() {
    if (ps) ps_free(ps);
  }

  double seconds(std::uint64_t samples) const { return double(samples) / kRate; }

  std::string hypothesis() {
    std::int32_t score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    std::string text;
    if (!hyp) return text;
    for (const char* p = hyp; *p; ++p) text += *p;
    return text;
  }

  Heard final_result() {
    Heard h;
    h.is_final = true;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
      const char* w = ps_seg_word(seg);
      if (!shown_word(w)) continue;
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      // Frames count from the decoder's first audio, across utterances.
      h.words.push_back({plain_word(w), sf / 100.0, (ef + 1) / 100.0});
    }
    for (const auto& w : h.words) h.text += (h.text.empty() ? "" : " ") + w.word;
    if (!h.words.empty()) {
      h.start = h.words.front().start;
      h.duration = h.words.back().end - h.start;
    }
    return h;
  }

  // Ends the utterance in progress; its final when it held words.
  void end_utterance(std::vector<Heard>& out) {
    ps_end_utt(ps);
    if (in_speech) {
      auto h = final_result();
      if (!h.words.empty()) out.push_back(std::move(h));
    }
    in_speech = false;
    last_interim.clear();
    since_interim = 0;
    utterance_origin = fed;
    ps_start_utt(ps);
  }

  // One slice of at most 100 ms, so that a pause is noticed within a slice of where it began.
  void decode(std::span<const std::int16_t> slice, std::vector<Heard>& out) {
    ps_process_raw(ps, slice.data(), slice.size(), FALSE, FALSE);
    fed += slice.size();
    const bool speech = ps_get_in_speech(ps) != 0;
    if (speech && !in_speech) {
      in_speech = true;
      speech_start = std::max(seconds(utterance_origin), seconds(fed) - kPreSpeech);
      since_interim = 0;
    } else if (!speech && in_speech) {
      end_utterance(out);
      return;
    }
    if (!in_speech) return;
    since_interim += slice.size();
    if (since_interim < kInterimSamples) return;
    since_interim = 0;
    auto text = hypothesis();
    if (text.empty() || text == last_interim) return;
    last_interim = text;
    Heard h;
    h.text = std::move(text);
    h.start = speech_start;
    h.duration = seconds(fed) - speech_start;
    out.push_back(std::move(h));
  }

  // Linear interpolation to 16 kHz: enough for a recogniser of 8 kHz speech bands.
  void convert(std::span<const float> samples, std::uint32_t rate) {
    pcm.clear();
    auto to_pcm = [](float s) {
      return std::int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    };
    if (rate == kRate) {
      for (float s : samples) pcm.push_back(to_pcm(s));
      return;
    }
    const double step = double(rate) / kRate;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const float prev = i == 0 ? last_input : samples[i - 1];
      while (resample_phase < 1.0) {
        pcm.push_back(to_pcm(float(prev + (samples[i] - prev) * resample_phase)));
        resample_phase += step;
      }
      resample_phase -= 1.0;
    }
    if (!samples.empty()) last_input = samples.back();
  }
};

SpeechDecoder::SpeechDecoder() : impl_(std::make_unique<Impl>()) {}
SpeechDecoder::~SpeechDecoder() = default;
SpeechDecoder::SpeechDecoder(SpeechDecoder&&) noexcept = default;
SpeechDecoder& SpeechDecoder::operator=(SpeechDecoder&&) noexcept = default;

bool SpeechDecoder::available() {
  std::error_code ec;
  return std::filesystem::exists(std::string(kModel) + "/en-us.lm.bin", ec);
}

std::vector<Heard> SpeechDecoder::feed(std::span<const float> samples, std::uint32_t rate) {
  std::vector<Heard> out;
  if (!impl_->ps || rate == 0) return out;
  impl_->convert(samples, rate);
  const std::span<const std::int16_t> pcm(impl_->pcm);
  for (std::size_t at = 0; at < pcm.size(); at += kRate / 10)
    impl_->decode(pcm.subspan(at, std::min<std::size_t>(kRate / 10, pcm.size() - at)), out);
  return out;
}

std::vector<Heard> SpeechDecoder::flush() {
  std::vector<Heard> out;
  if (impl_->ps) impl_->end_utterance(out);
  return out;
}

}  // namespace desktop::fakes
