#include "fakes/speech_recogniser.h"

#include <algorithm>
#include <cmath>

namespace desktop::fakes {

namespace {

constexpr float kFloorDb = -70.0f;
// A match is taken once no better score turned up for this many frames after it.
constexpr std::size_t kSettleFrames = 30;

float frame_db(std::span<const float> frame) {
  double e = 0.0;
  for (float s : frame) e += double(s) * s;
  e /= double(std::max<std::size_t>(frame.size(), 1));
  return std::max(kFloorDb, float(10.0 * std::log10(e + 1e-12)));
}

}  // namespace

std::vector<float> level_envelope(std::span<const float> samples, std::uint32_t rate) {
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
      if (t.holding && lag > t.held_lag + kSettleFrames) {
        out.push_back(make(i, t));
        t.holding = false;
        // The same words cannot start again inside themselves.
        t.next_lag = std::max(lag, t.held_lag + t.env.size() * 3 / 4);
        continue;
      }
      const double score = score_at(t, lag);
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
  partial_.erase(partial_.begin(), partial_.begin() + std::ptrdiff_t(at));
  return scan(false);
}

std::vector<Recognised> SpeechRecogniser::flush() {
  return scan(true);
}

}  // namespace desktop::fakes
