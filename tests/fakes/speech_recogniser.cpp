/*
 * Finds known utterances in a channel's audio by sliding each one's level envelope along the
 * channel's and scoring the overlap at 10 ms steps. The constructor turns the utterances into
 * templates; feed cuts incoming samples into frames, appends their levels to env_ and has scan
 * test the lags that have become complete, while flush releases the matches scan still holds back.
 * env_ is never trimmed, so a lag is a frame number counted from the channel's start, and lag /
 * 100 is its time in seconds.
 */
#include "fakes/speech_recogniser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace desktop::fakes {

namespace {

constexpr float kFloorDb = -70.0f;
// A match is taken once no better score turned up for this many frames after it.
constexpr std::size_t kSettleFrames = 30;

float frame_db(std::span<const float> frame) {
  double e = 0.0;
  for (float s : frame) e += double(s) * s;
  e /= double(std::max<std::size_t>(frame.size(), 1));
  // The 1e-12 keeps the logarithm finite: pure silence comes to -120 dB and is then raised to the
  // -70 dB floor.
  return std::max(kFloorDb, float(10.0 * std::log10(e + 1e-12)));
}

}  // namespace

std::vector<float> level_envelope(std::span<const float> samples, std::uint32_t rate) {
  // 160 samples at 16 kHz; the minimum of 1 keeps the loop advancing at rates below 100. An
  // incomplete last frame is dropped.
  const std::size_t frame = std::max<std::uint32_t>(rate / 100, 1);
  std::vector<float> out;
  for (std::size_t at = 0; at + frame <= samples.size(); at += frame)
    out.push_back(frame_db(samples.subspan(at, frame)));
  return out;
}

SpeechRecogniser::SpeechRecogniser(const std::vector<KnownUtterance>& known, double threshold)
    : threshold_(threshold) {
  for (const auto& u : known) {
    Template t;
    t.env = level_envelope(u.samples, u.rate);
    double mean = 0.0;
    for (float v : t.env) mean += v;
    mean /= double(std::max<std::size_t>(t.env.size(), 1));
    double norm = 0.0;
    for (float& v : t.env) {
      v = float(v - mean);
      norm += double(v) * v;
    }
    // Zero mean and unit norm leave score_at only the channel window to normalise. A norm of 0
    // gives an all-zero template, which scores 0 everywhere.
    norm = std::sqrt(norm);
    for (float& v : t.env) v = norm > 0.0 ? float(v / norm) : 0.0f;
    templates_.push_back(std::move(t));
  }
}

double SpeechRecogniser::score_at(const Template& t, std::size_t lag) const {
  const std::size_t n = t.env.size();
  double dot = 0.0, sum = 0.0, sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = env_[lag + i];
    dot += x * t.env[i];
    sum += x;
    sq += x * x;
  }
  // The window's sum of squared deviations: levels -60 and -40 give 5200 - 100 * 100 / 2 = 200.
  // The dot product needs no mean correction because the template sums to zero. A window of
  // constant level scores 0 rather than dividing by zero.
  const double var = sq - sum * sum / double(n);
  return var > 1e-6 ? dot / std::sqrt(var) : 0.0;
}

Recognised SpeechRecogniser::make(std::size_t index, const Template& t) const {
  return {index, double(t.held_lag) / 100.0, double(t.env.size()) / 100.0, t.held_score};
}

std::vector<Recognised> SpeechRecogniser::scan(bool final) {
  std::vector<Recognised> out;
  for (std::size_t i = 0; i < templates_.size(); ++i) {
    auto& t = templates_[i];
    if (t.env.empty()) continue;
    while (t.next_lag + t.env.size() <= env_.size()) {
      const std::size_t lag = t.next_lag;
      // A match held at lag 100 is reported when lag 131 comes up; a template of 200 frames then
      // resumes at lag 250.
      if (t.holding && lag > t.held_lag + kSettleFrames) {
        out.push_back(make(i, t));
        t.holding = false;
        // The same words cannot start again inside themselves.
        t.next_lag = std::max(lag, t.held_lag + t.env.size() * 3 / 4);
        continue;
      }
      const double score = score_at(t, lag);
      // A better score moves the held lag and so restarts the settling wait; an equal one does
      // not, so the earliest of equals wins.
      if (score >= threshold_ && (!t.holding || score > t.held_score)) {
        t.holding = true;
        t.held_lag = lag;
        t.held_score = score;
      }
      ++t.next_lag;
    }
    if (final && t.holding) {
      out.push_back(make(i, t));
      t.holding = false;
    }
  }
  // Templates are scanned one after another, so their matches need merging by time; the order
  // holds within one call only.
  std::sort(out.begin(), out.end(),
            [](const Recognised& a, const Recognised& b) { return a.start < b.start; });
  return out;
}

std::vector<Recognised> SpeechRecogniser::feed(std::span<const float> samples, std::uint32_t rate) {
  const std::size_t frame = std::max<std::uint32_t>(rate / 100, 1);
  partial_.insert(partial_.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  for (; at + frame <= partial_.size(); at += frame)
    env_.push_back(frame_db(std::span<const float>(partial_).subspan(at, frame)));
  // The remainder waits for the next call, so frame boundaries do not depend on how the caller
  // slices the audio: 250 samples at 16 kHz make one frame and leave 90.
  partial_.erase(partial_.begin(), partial_.begin() + std::ptrdiff_t(at));
  return scan(false);
}

std::vector<Recognised> SpeechRecogniser::flush() {
  return scan(true);
}

// Takes the earliest undecided lag over the templates: a held match may still be reported at its
// own lag, otherwise everything before next_lag is settled.
double SpeechRecogniser::decided_until() const {
  double until = std::numeric_limits<double>::infinity();
  for (const auto& t : templates_)
    if (!t.env.empty())
      until = std::min(until, double(t.holding ? t.held_lag : t.next_lag) / 100.0);
  return until;
}

namespace {

// The samples of a 16-bit PCM mono WAV file; empty when it is anything else.
bool read_wav(const std::filesystem::path& path, KnownUtterance& out) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) {
    // Going through uint8_t stops bytes of 0x80 and above from being sign-extended into the upper
    // bits.
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return false;
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::size_t size = u32(at + 4), body = at + 8;
    // Only the data chunk may claim more bytes than the file has; its end is clamped below.
    if (body + size > bytes.size() && bytes.compare(at, 4, "data") != 0) return false;
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16) {
      format_ok = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
      out.rate = u32(body + 4);
    } else if (bytes.compare(at, 4, "data") == 0 && format_ok) {
      // sox writing to a pipe leaves the size unset: the data then runs to the end
      const std::size_t end =
          std::min(bytes.size(), size == 0 || size == 0xffffffffu ? bytes.size() : body + size);
      for (std::size_t i = body; i + 1 < end; i += 2)
        out.samples.push_back(float(std::int16_t(u16(i))) / 32768.0f);
      return !out.samples.empty();
    }
    // Chunks are padded to an even length: a body of 5 bytes is followed by the next header 6
    // bytes on.
    at = body + size + (size & 1);
  }
  return false;
}

}  // namespace

std::vector<KnownUtterance> load_known_utterances(const std::string& directory) {
  namespace fs = std::filesystem;
  std::vector<fs::path> waves;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".wav") waves.push_back(it->path());
  // Directory iteration has no defined order; sorting keeps the indices in Recognised::utterance
  // the same from run to run.
  std::sort(waves.begin(), waves.end());
  std::vector<KnownUtterance> out;
  for (const auto& wave : waves) {
    auto text_path = wave;
    text_path.replace_extension(".txt");
    std::ifstream text_in(text_path);
    std::string text((std::istreambuf_iterator<char>(text_in)), std::istreambuf_iterator<char>());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    KnownUtterance u;
    if (text.empty() || !read_wav(wave, u)) continue;
    u.text = std::move(text);
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace desktop::fakes
