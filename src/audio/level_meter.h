// Five smoothed band levels (0..1) of a 16 kHz mono chunk, for the page's level display.
// One meter per signal; not thread-safe; process() does not allocate.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace desktop::audio {

class LevelMeter {
 public:
  static constexpr std::size_t kFrameLength = 1024;
  static constexpr std::size_t kBandCount = 5;
  using Levels = std::array<float, kBandCount>;

  LevelMeter();
  ~LevelMeter();
  LevelMeter(const LevelMeter&) = delete;
  LevelMeter& operator=(const LevelMeter&) = delete;

  // Any length, including 0: the first 1024 samples are windowed, a shorter chunk is padded
  // with zeros. Answers the updated levels, band 0 first.
  Levels process(std::span<const float> samples);

 private:
  struct Transform;
  std::unique_ptr<Transform> transform_;
  std::array<float, kFrameLength> window_{};
  std::array<float, kFrameLength> frame_{};
  Levels levels_{};
};

}  // namespace desktop::audio
