/*
 * Feeds synthetic tones and silence to the level meter and checks the level of each band. A table
 * row describes its input as chunks, which are turned into samples and run through one meter in
 * order, and the levels of the last call are compared with inclusive ranges. The meter smooths
 * across calls, so the number and order of chunks matter as much as their content.
 */
#include "audio/level_meter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/signals.h"

namespace desktop::audio {
namespace {

struct Chunk {
  double freq;  // 0: silence
  double amplitude;
  std::size_t length;
  // The same samples are processed this many times in a row, which lets the smoothing advance
  // without a new input.
  int repeat = 1;
};

// A band's expected value, within +-tol; a single call on a fresh meter is read before its
// attack (returned / 0.85), which is how the values are usually quoted.
struct Expect {
  float lo, hi;
};
Expect about(float value, float tol) {
  return {value - tol, value + tol};
}
// No tolerance: a band expected to be quiet must read exactly zero, so even slight leakage from a
// neighbour fails.
constexpr Expect kZero{0.0f, 0.0f};

struct Case {
  std::string name;
  std::vector<Chunk> chunks;
  // Meaningful for a single call on a fresh meter, where the attack starts from zero.
  bool unsmoothed;
  std::array<Expect, LevelMeter::kBandCount> bands;
};

std::vector<float> chunk_samples(const Chunk& c) {
  // A length of zero gives an empty vector, which is how the table expresses an empty slice.
  if (c.freq == 0.0) return std::vector<float>(c.length, 0.0f);
  return testing::sine(c.freq, 16000.0, c.length, c.amplitude);
}

TEST(LevelMeter, ReproducesTheQuotedLevels) {
  // Each call closes 85% of the distance, so after 12 calls the remainder, 0.15^12, is far below
  // float precision and the level is exactly 1.0. The release rows rely on that start: 0.75 after
  // one empty slice, 0.75^3 = 0.421875 after three.
  const Chunk full_scale{1000, 1.0, 1024, 12};
  const std::vector<Case> cases = {
      {"silence stays at zero", {{0, 0, 1024, 3}}, false, {kZero, kZero, kZero, kZero, kZero}},
      {"empty slice on a fresh meter", {{0, 0, 0}}, false, {kZero, kZero, kZero, kZero, kZero}},
      {"1 kHz at 0.01, unsmoothed",
       {{1000, 0.01, 1024}},
       true,
       {kZero, kZero, about(0.765f, 5e-4f), kZero, kZero}},
      {"1 kHz at 0.01, first call",
       {{1000, 0.01, 1024}},
       false,
       {kZero, kZero, about(0.650f, 5e-4f), kZero, kZero}},
      {"1 kHz at 0.01, second call",
       {{1000, 0.01, 1024, 2}},
       false,
       {kZero, kZero, about(0.748f, 5e-4f), kZero, kZero}},
      {"full-scale 1 kHz saturates band 2",
       {{1000, 1.0, 1024}},
       true,
       {kZero, kZero, {1.0f, 1.0f}, kZero, kZero}},
      {"5 kHz at 0.1 saturates band 4",
       {{5000, 0.1, 1024}},
       true,
       {kZero, kZero, kZero, kZero, {1.0f, 1.0f}}},
      {"250 Hz at 0.001",
       {{250, 0.001, 1024}},
       true,
       {about(0.424f, 5e-4f), kZero, kZero, kZero, kZero}},
      {"512-sample chunk spreads into the neighbours",
       {{1000, 0.01, 512}},
       true,
       {Expect{0.1f, 0.32f}, Expect{0.1f, 0.32f}, about(0.72f, 5e-3f), Expect{0.1f, 0.32f}, kZero}},
      // Converged on 1.0; an equal level leaves it there.
      {"converged level held by an equal one",
       {full_scale, full_scale},
       false,
       {kZero, kZero, {1.0f, 1.0f}, kZero, kZero}},
      {"empty slices release a quarter of the way",
       {full_scale, {0, 0, 0}},
       false,
       {kZero, kZero, {0.75f, 0.75f}, kZero, kZero}},
      {"three empty slices",
       {full_scale, {0, 0, 0, 3}},
       false,
       {kZero, kZero, {0.421875f, 0.421875f}, kZero, kZero}},
  };
  for (const auto& c : cases) {
    // A new meter for each row, since smoothed levels left from the previous row would shift the
    // results.
    LevelMeter meter;
    LevelMeter::Levels levels{};
    for (const auto& chunk : c.chunks) {
      const auto samples = chunk_samples(chunk);
      for (int r = 0; r < chunk.repeat; ++r) levels = meter.process(samples);
    }
    for (std::size_t b = 0; b < LevelMeter::kBandCount; ++b) {
      // For 1 kHz at 0.01 the first call returns 0.650, and 0.650 / 0.85 gives the quoted 0.765.
      // The second call adds 85% of the remaining 0.115, hence 0.748.
      const float value = c.unsmoothed ? levels[b] / 0.85f : levels[b];
      EXPECT_GE(value, c.bands[b].lo) << c.name << ", band " << b;
      EXPECT_LE(value, c.bands[b].hi) << c.name << ", band " << b;
    }
  }
}

TEST(LevelMeter, IgnoresSamplesAfterTheFrame) {
  const auto longer = testing::sine(440, 16000.0, 3000, 0.2);
  LevelMeter whole, first;
  // Several rounds compare the smoothing state as well as the first result. Equality is exact, so
  // samples past the frame may not have even a tiny influence.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(whole.process(longer),
              first.process(std::span<const float>(longer).first(LevelMeter::kFrameLength)));
  }
}

}  // namespace
}  // namespace desktop::audio
