// A stand-in for the echo canceller: it hands the microphone back times `gain`, so what goes out
// can be compared exactly, and counts its runs with the reference it was last given.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/manager/echo_canceller.h"

namespace desktop::testing {

class StandInCanceller final : public audio::manager::EchoCanceller {
 public:
  StandInCanceller(float gain, int* runs, std::vector<float>* last_reference)
      : gain_(gain), runs_(runs), last_reference_(last_reference) {}
  std::vector<float> process(std::span<const float> mic,
                             std::span<const float> reference) override {
    ++*runs_;
    last_reference_->assign(reference.begin(), reference.end());
    std::vector<float> out(mic.begin(), mic.end());
    for (float& s : out) s *= gain_;
    return out;
  }
  audio::manager::EchoStats statistics() const override { return {}; }

 private:
  float gain_;
  int* runs_;
  std::vector<float>* last_reference_;
};

// What the stand-ins of one test were made with and did: `gain` is read as each is made.
struct StandInCancellers {
  explicit StandInCancellers(float g = 1.0f) : gain(g) {}

  float gain;
  int made = 0;
  int runs = 0;
  std::vector<float> last_reference;

  std::function<std::unique_ptr<audio::manager::EchoCanceller>()> maker() {
    return [this]() -> std::unique_ptr<audio::manager::EchoCanceller> {
      ++made;
      return std::make_unique<StandInCanceller>(gain, &runs, &last_reference);
    };
  }
};

}  // namespace desktop::testing
