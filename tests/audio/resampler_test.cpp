/*
 * Checks FftResampler's block sizes, its refusals and its sound quality, with libsoxr as the
 * oracle. For quality, the same signal goes through both resamplers to 16 kHz, the outputs are
 * lined up using the reported filter delay, and the signal-to-noise ratio must reach 60 dB, which
 * is noise at a millionth of the signal's power. Sines cover single frequencies and synthesized
 * speech covers a broad mix.
 */
#include "audio/resampler.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>
#include <soxr.h>

#include "fakes/signals.h"

namespace desktop::audio {
namespace {

// Feeds whole blocks only, so an input tail shorter than one block is dropped. The filter delay
// stays in the output and is handed back through `delay` for the caller to line up.
std::vector<float> run_ours(std::uint32_t in_rate, const std::vector<float>& input,
                            std::size_t* delay) {
  auto created = FftResampler::create(in_rate, 16000, 1024);
  EXPECT_TRUE(created.ok()) << created.error();
  auto& r = *created.value();
  *delay = r.output_delay();
  std::vector<float> out, block(r.output_frames_max());
  for (std::size_t pos = 0; pos + r.input_frames_next() <= input.size();
       pos += r.input_frames_next()) {
    auto n = r.process(std::span(input).subspan(pos, r.input_frames_next()), block);
    EXPECT_TRUE(n.ok());
    out.insert(out.end(), block.begin(), block.begin() + std::ptrdiff_t(n.value()));
  }
  return out;
}

// Converts the whole mono signal in one call. The 64 spare samples allow for rounding of the
// output length, and the buffer is then cut to the count soxr reports.
std::vector<float> run_soxr(double in_rate, double out_rate, const std::vector<float>& input) {
  std::vector<float> out(std::size_t(double(input.size()) * out_rate / in_rate) + 64);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(in_rate, out_rate, 1, input.data(), input.size(), nullptr,
                                  out.data(), out.size(), &done, &io, &q, nullptr);
  EXPECT_EQ(err, nullptr);
  out.resize(done);
  return out;
}

// SNR of ours against the oracle, at the best whole-sample alignment near our filter delay,
// over the middle of the signal (the ends hold the filters' start and stop transients).
double snr_against_soxr(std::uint32_t in_rate, const std::vector<float>& input) {
  std::size_t delay = 0;
  const auto ours = run_ours(in_rate, input, &delay);
  const auto ref = run_soxr(in_rate, 16000, input);
  const std::size_t margin = 4096;
  // Stays the result when no shift can be scored, as with a reference of 8192 samples or fewer,
  // which the two margins use up; the 60 dB check then fails.
  double best = -1e9;
  for (std::ptrdiff_t shift = -4; shift <= 4; ++shift) {
    double signal = 0.0, noise = 0.0;
    for (std::size_t i = margin; i + margin < ref.size(); ++i) {
      const std::ptrdiff_t j = std::ptrdiff_t(i + delay) + shift;
      // Skipped before either sum is touched, so signal and noise cover the same samples.
      if (j < 0 || std::size_t(j) >= ours.size()) continue;
      const double d = double(ours[std::size_t(j)]) - ref[i];
      signal += double(ref[i]) * ref[i];
      noise += d * d;
    }
    if (signal > 0 && noise > 0) best = std::max(best, 10.0 * std::log10(signal / noise));
  }
  return best;
}

TEST(FftResampler, SizesFollowTheRateRatio) {
  struct Case {
    std::uint32_t rate;
    std::size_t in, out;
  };
  // Blocks are whole multiples of the reduced ratio, with at most 1024 frames out. 44100:16000 is
  // 441:160; six times 160 is 960, the most that fits, and six times 441 is 2646 in.
  for (const Case& c : {Case{48000, 3072, 1024}, Case{44100, 2646, 960}, Case{16000, 1024, 1024},
                        Case{8000, 512, 1024}, Case{96000, 6144, 1024}, Case{22050, 1323, 960}}) {
    auto r = FftResampler::create(c.rate, 16000, 1024);
    ASSERT_TRUE(r.ok()) << c.rate << ": " << r.error();
    EXPECT_EQ(r.value()->input_frames_next(), c.in) << c.rate;
    EXPECT_EQ(r.value()->output_frames_max(), c.out) << c.rate;
    EXPECT_LE(r.value()->output_frames_max(), 1024u);
  }
}

TEST(FftResampler, RejectsWhatItCannotDo) {
  EXPECT_FALSE(FftResampler::create(0, 16000, 1024).ok());
  EXPECT_FALSE(FftResampler::create(48000, 16000, 0).ok());
  // The two rates share no factor, so the smallest whole block would put out 16000 frames, far
  // over 1024.
  EXPECT_FALSE(FftResampler::create(44057, 16000, 1024).ok());  // ratio 44057:16000
  auto r = FftResampler::create(48000, 16000, 1024);
  ASSERT_TRUE(r.ok());
  // A block at 48000 Hz takes 3072 frames, so 100 must be refused.
  std::vector<float> in(100), out(1024);
  EXPECT_FALSE(r.value()->process(in, out).ok());
}

TEST(FftResampler, MatchesSoxrOnSines) {
  for (std::uint32_t rate : {48000u, 44100u, 96000u, 8000u}) {
    for (double freq : {220.0, 1000.0, 3150.0, 6800.0}) {
      // Leaves out tones close to half of the lower rate, where the two filters may roll off
      // differently. At 8000 Hz the limit is 3600, which drops 6800 but keeps 3150.
      if (freq >= 0.45 * std::min(rate, 16000u)) continue;
      const auto input = testing::sine(freq, rate, rate * 2);
      EXPECT_GE(snr_against_soxr(rate, input), 60.0) << rate << " Hz input, " << freq << " Hz";
    }
  }
}

TEST(FftResampler, MatchesSoxrOnSpeech) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("resampler_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto speech = testing::synthesize_speech(
      dir.string(), "The quarterly numbers look fine, but we should move the launch to Thursday.");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(speech.samples.empty()) << "espeak-ng is needed for this test";
  // The speech is brought to each device rate by the oracle, then both resample it to 16 kHz.
  for (std::uint32_t rate : {48000u, 44100u}) {
    const auto device = run_soxr(speech.rate, rate, speech.samples);
    EXPECT_GE(snr_against_soxr(rate, device), 60.0) << rate;
  }
}

}  // namespace
}  // namespace desktop::audio
