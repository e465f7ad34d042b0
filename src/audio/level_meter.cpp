#include "audio/level_meter.h"

#include <algorithm>
#include <cmath>

#include <kiss_fftr.h>

namespace desktop::audio {
namespace {

constexpr std::size_t kBins = LevelMeter::kFrameLength / 2 + 1;

struct BinRange {
  std::size_t lo, hi;  // [lo, hi)
};

// At 16 kHz a bin is 15.625 Hz wide; bins 0-4 and the Nyquist bin belong to no band.
constexpr std::array<BinRange, LevelMeter::kBandCount> kBands{
    {{5, 19}, {19, 45}, {45, 96}, {96, 192}, {192, 512}}};

constexpr float kTwoPi = 6.2831855f;
constexpr float kHannRms = 0.61237246f;  // sqrt(3/8)
constexpr float kAttack = 0.85f;
constexpr float kRelease = 0.25f;

// -75 dBFS and below map to 0, -25 dBFS and above to 1, linear in decibels between; then
// compressed upwards.
float band_level(float magnitude) {
  const float x = (std::isnan(magnitude) || magnitude < 1e-9f) ? 1e-9f : magnitude;
  const float linear = std::min(std::max((20.0f * std::log10(x) + 75.0f) / 50.0f, 0.0f), 1.0f);
  return std::pow(linear, 0.6f);
}

}  // namespace

struct LevelMeter::Transform {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(int(kFrameLength), 0, nullptr, nullptr);
  std::array<kiss_fft_cpx, kBins> spectrum{};
  ~Transform() { kiss_fftr_free(cfg); }
};

LevelMeter::LevelMeter() : transform_(std::make_unique<Transform>()) {
  for (std::size_t i = 0; i < kFrameLength; ++i)
    window_[i] = 0.5f - 0.5f * std::cos((float(i) / 1023.0f) * kTwoPi);
}

LevelMeter::~LevelMeter() = default;

LevelMeter::Levels LevelMeter::process(std::span<const float> samples) {
  const std::size_t m = std::min(samples.size(), kFrameLength);
  for (std::size_t i = 0; i < m; ++i) frame_[i] = samples[i] * window_[i];
  std::fill(frame_.begin() + std::ptrdiff_t(m), frame_.end(), 0.0f);
  if (!transform_->cfg) return levels_;
  kiss_fftr(transform_->cfg, frame_.data(), transform_->spectrum.data());

  for (std::size_t b = 0; b < kBandCount; ++b) {
    float sum = 0.0f;
    for (std::size_t k = kBands[b].lo; k < kBands[b].hi; ++k) {
      const kiss_fft_cpx x = transform_->spectrum[k];
      sum += x.r * x.r + x.i * x.i;
    }
    const float magnitude = std::sqrt(2.0f * sum) / (float(kFrameLength) * kHannRms);
    const float level = band_level(magnitude);
    float& p = levels_[b];
    // Equality counts as falling: the slow coefficient, which leaves the value as it is.
    p += (level - p) * (level > p ? kAttack : kRelease);
  }
  return levels_;
}

}  // namespace desktop::audio
