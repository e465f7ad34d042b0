/*
 * Converts float samples from one rate to another, block by block, by FFT overlap-add. create()
 * reduces the two rates to a whole ratio, derives both block sizes from it, designs the low-pass
 * and keeps its spectrum. process() pads a block with zeros, filters it in the frequency domain,
 * resizes the spectrum to the output block and adds the tail kept from the pass before. That tail
 * links the passes, so the blocks of a stream must be fed in order. Equal rates skip all of this
 * and copy.
 */
#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <fmt/format.h>
#include <kiss_fftr.h>

namespace desktop::audio {
namespace {

// Passband up to 91.3 % of the lower Nyquist frequency, stopband from 100 %, 130 dB down.
constexpr double kPassbandEnd = 0.913;
constexpr double kStopbandBegin = 1.0;
constexpr double kAttenuationDb = 130.0;
constexpr double kPi = 3.14159265358979323846;

// Sums the power series of the modified Bessel function I0, getting each term from the last by a
// factor (x/2k)². For x = 2 the terms run 1, 1, 0.25, 0.028 and the sum nears 2.28. It stops once
// a term is too small to change a double.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 200; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Owns one kiss_fft plan. A failed allocation leaves cfg null, which create() checks; copying is
// barred because two owners would free the plan twice.
struct FftrConfig {
  kiss_fftr_cfg cfg = nullptr;
  FftrConfig(int nfft, bool inverse)
      : cfg(kiss_fftr_alloc(nfft, inverse ? 1 : 0, nullptr, nullptr)) {}
  ~FftrConfig() { kiss_fftr_free(cfg); }
  FftrConfig(const FftrConfig&) = delete;
  FftrConfig& operator=(const FftrConfig&) = delete;
};

}  // namespace

struct FftResampler::Impl {
  // When set, the plans and buffers below stay empty, so process() must return before it touches
  // them.
  bool passthrough = false;
  std::size_t n_in = 0, n_out = 0;
  std::unique_ptr<FftrConfig> forward, inverse;
  std::vector<kiss_fft_cpx> filter;  // spectrum of the low-pass, n_in + 1 bins, scaled
  std::vector<float> time_in;        // 2 n_in
  std::vector<kiss_fft_cpx> freq_in;
  std::vector<kiss_fft_cpx> freq_out;  // n_out + 1
  std::vector<float> time_out;         // 2 n_out
  std::vector<float> overlap;          // n_out
};

FftResampler::FftResampler(std::unique_ptr<Impl> impl, std::size_t input_frames,
                           std::size_t output_frames, std::size_t output_delay)
    : impl_(std::move(impl)),
      input_frames_(input_frames),
      output_frames_(output_frames),
      output_delay_(output_delay) {}

FftResampler::~FftResampler() = default;

Result<std::unique_ptr<FftResampler>> FftResampler::create(std::uint32_t input_rate,
                                                           std::uint32_t output_rate,
                                                           std::size_t chunk_size) {
  // A zero rate would end in a division by zero below, through g, a or b.
  if (input_rate == 0 || output_rate == 0) {
    return Err(fmt::format("invalid sample rates {} Hz -> {} Hz", input_rate, output_rate));
  }
  if (chunk_size == 0) return Err(std::string("chunk size must not be 0"));
  auto impl = std::make_unique<Impl>();
  if (input_rate == output_rate) {
    impl->passthrough = true;
    return std::unique_ptr<FftResampler>(
        new FftResampler(std::move(impl), chunk_size, chunk_size, 0));
  }

  // Both block sizes are whole multiples of the reduced ratio a:b, so every pass maps exactly.
  const std::uint64_t g = std::gcd(input_rate, output_rate);
  const std::uint64_t a = input_rate / g, b = output_rate / g;
  // With b above the chunk size m would be 0 and both blocks empty.
  if (b > chunk_size) {
    return Err(fmt::format("unsupported rate ratio {} Hz -> {} Hz for chunks of {}", input_rate,
                           output_rate, chunk_size));
  }
  const std::uint64_t m = chunk_size / b;
  // For 48000 -> 16000 Hz and a chunk of 480, a:b is 3:1, m is 480, n_in 1440 and n_out 480. A
  // chunk that is no multiple of b is rounded down: b = 160 and a chunk of 1000 give 960 output
  // frames.
  const std::size_t n_in = a * m, n_out = b * m;

  // Kaiser-windowed sinc, designed in input samples. Its centre is a multiple of a, so the delay
  // is a whole number of output frames.
  const double nyquist_ratio = 0.5 * std::min(input_rate, output_rate) / double(input_rate);
  const double cutoff = nyquist_ratio * (kPassbandEnd + kStopbandBegin) / 2.0;
  const double transition = nyquist_ratio * (kStopbandBegin - kPassbandEnd);
  // Kaiser's length estimate. At 48000 -> 16000 Hz the transition is 0.0145 cycles per sample,
  // which asks for about 586 taps and a centre of 294.
  const double taps = (kAttenuationDb - 7.95) / (2.285 * 2.0 * kPi * transition);
  std::uint64_t centre = (static_cast<std::uint64_t>(std::ceil(taps / 2.0)) + a - 1) / a * a;
  const std::uint64_t max_centre = n_in / 2 / a * a;
  // Capping the centre at half a block keeps the filter within n_in + 1 taps, so block and filter
  // convolve to at most 2 n_in samples and nothing wraps round in the FFT.
  centre = std::min(centre, max_centre);
  // The cap is a times m / 2 rounded down, so m = 1 leaves no filter at all.
  if (centre == 0) {
    return Err(fmt::format("rate ratio {} Hz -> {} Hz leaves no room for the filter", input_rate,
                           output_rate));
  }
  const std::size_t length = 2 * centre + 1;
  // A centre rounded up to a multiple of a gives more taps than needed: spend them on
  // attenuation, so the transition band keeps its width whatever the ratio.
  const double attenuation = 2.285 * 2.0 * kPi * transition * double(2 * centre) + 7.95;
  // Where the cap shortened the filter, the attenuation falls instead of the transition widening:
  // a centre of 240 in the example above gives about 108 dB.
  const double beta = 0.1102 * (attenuation - 8.7);

  impl->n_in = n_in;
  impl->n_out = n_out;
  impl->forward = std::make_unique<FftrConfig>(int(2 * n_in), false);
  impl->inverse = std::make_unique<FftrConfig>(int(2 * n_out), true);
  if (!impl->forward->cfg || !impl->inverse->cfg) return Err(std::string("FFT set-up failed"));

  // The input buffer serves as scratch space for the impulse response; the zeros after it pad the
  // filter to the transform length.
  impl->time_in.assign(2 * n_in, 0.0f);
  for (std::size_t i = 0; i < length; ++i) {
    const double t = double(i) - double(centre);
    const double x = 2.0 * kPi * cutoff * t;
    // The limit at t = 0, where the quotient would be 0/0.
    const double sinc = t == 0 ? 2.0 * cutoff : std::sin(x) / (kPi * t);
    const double r = t / double(centre);
    const double window = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
    impl->time_in[i] = float(sinc * window);
  }
  impl->filter.resize(n_in + 1);
  kiss_fftr(impl->forward->cfg, impl->time_in.data(), impl->filter.data());
  // Forward transform of 2 n_in, inverse of 2 n_out unnormalised: 1 / (2 n_in) keeps amplitude.
  const float scale = 1.0f / float(2 * n_in);
  for (auto& c : impl->filter) {
    c.r *= scale;
    c.i *= scale;
  }
  impl->time_in.assign(2 * n_in, 0.0f);
  impl->freq_in.resize(n_in + 1);
  impl->freq_out.resize(n_out + 1);
  impl->time_out.assign(2 * n_out, 0.0f);
  impl->overlap.assign(n_out, 0.0f);
  // Exact, as the centre is a multiple of a: 294 * 1 / 3 is 98 output frames.
  const std::size_t delay = centre * b / a;
  return std::unique_ptr<FftResampler>(new FftResampler(std::move(impl), n_in, n_out, delay));
}

Result<std::size_t> FftResampler::process(std::span<const float> input, std::span<float> output) {
  // Both sizes are checked before any state changes, so a refused call leaves the overlap intact.
  if (input.size() < input_frames_) {
    return Err(
        fmt::format("insufficient input: {} frames, {} needed", input.size(), input_frames_));
  }
  if (output.size() < output_frames_) {
    return Err(fmt::format("output buffer too small: {} frames, {} needed", output.size(),
                           output_frames_));
  }
  Impl& s = *impl_;
  if (s.passthrough) {
    std::copy_n(input.begin(), input_frames_, output.begin());
    return output_frames_;
  }
  std::copy_n(input.begin(), s.n_in, s.time_in.begin());
  std::fill(s.time_in.begin() + std::ptrdiff_t(s.n_in), s.time_in.end(), 0.0f);
  kiss_fftr(s.forward->cfg, s.time_in.data(), s.freq_in.data());

  // Bins of both transforms are equally wide (48000 / 2880 = 16000 / 960 Hz), so bin k is the same
  // frequency in each and changing the rate is just a copy of the shared bins.
  const std::size_t shared = std::min(s.n_in, s.n_out);
  for (std::size_t k = 0; k <= shared; ++k) {
    const kiss_fft_cpx x = s.freq_in[k], h = s.filter[k];
    s.freq_out[k] = {x.r * h.r - x.i * h.i, x.r * h.i + x.i * h.r};
  }
  for (std::size_t k = shared + 1; k <= s.n_out; ++k) s.freq_out[k] = {0.0f, 0.0f};
  // The first and last bins of a real signal's spectrum are real. Cutting the spectrum can leave
  // an imaginary part in the last one.
  s.freq_out[0].i = 0.0f;
  s.freq_out[s.n_out].i = 0.0f;
  kiss_fftri(s.inverse->cfg, s.freq_out.data(), s.time_out.data());

  // The old tail is read before the new one replaces it in the same slot.
  for (std::size_t i = 0; i < s.n_out; ++i) {
    output[i] = s.time_out[i] + s.overlap[i];
    s.overlap[i] = s.time_out[s.n_out + i];
  }
  return s.n_out;
}

}  // namespace desktop::audio
