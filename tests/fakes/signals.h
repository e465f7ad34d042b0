// Test signals shared by the audio tests: sines, synthetic speech (espeak-ng), and the peak of
// the normalised cross-correlation between a source and what came back.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <kiss_fftr.h>

namespace desktop::testing {

inline std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = float(amplitude * std::sin(2.0 * 3.14159265358979323846 * freq * double(i) / rate));
  }
  return out;
}

struct Wav {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
};

// Reads a 16-bit PCM WAV file.
inline Wav read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wav wav;
  std::size_t pos = 12;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  while (pos + 8 <= bytes.size()) {
    const std::string id(bytes.data() + pos, 4);
    std::uint32_t size = u32(pos + 4);
    if (id == "fmt ") {
      std::memcpy(&wav.channels, bytes.data() + pos + 10, 2);
      wav.rate = u32(pos + 12);
    } else if (id == "data") {
      // espeak-ng writing to a pipe leaves the size unset
      if (size == 0 || size == 0xffffffffu || pos + 8 + size > bytes.size()) {
        size = std::uint32_t(bytes.size() - pos - 8);
      }
      const std::size_t n = size / 2;
      wav.samples.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + pos + 8 + 2 * i, 2);
        wav.samples[i] = float(s) / 32768.0f;
      }
      break;
    }
    pos += 8 + size + (size & 1);
  }
  return wav;
}

// A few seconds of synthetic speech written by espeak-ng; empty when it is unavailable.
inline Wav synthesize_speech(const std::string& dir, const std::string& text) {
  const std::string path = dir + "/speech.wav";
  const std::string cmd = "espeak-ng -s 170 -w '" + path + "' '" + text + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_wav(path);
}

// The highest normalised cross-correlation of `source` against `received` over every lag at
// which the whole source lies inside the received signal.
inline double peak_normalised_correlation(const std::vector<float>& source,
                                          const std::vector<float>& received) {
  if (source.empty() || received.size() < source.size()) return 0.0;
  std::size_t n = 1;
  while (n < received.size() + source.size()) n *= 2;
  kiss_fftr_cfg fwd = kiss_fftr_alloc(int(n), 0, nullptr, nullptr);
  kiss_fftr_cfg inv = kiss_fftr_alloc(int(n), 1, nullptr, nullptr);
  std::vector<float> a(n, 0.0f), b(n, 0.0f), c(n);
  std::copy(received.begin(), received.end(), a.begin());
  std::copy(source.begin(), source.end(), b.begin());
  std::vector<kiss_fft_cpx> fa(n / 2 + 1), fb(n / 2 + 1);
  kiss_fftr(fwd, a.data(), fa.data());
  kiss_fftr(fwd, b.data(), fb.data());
  for (std::size_t k = 0; k < fa.size(); ++k) {  // A * conj(B)
    const kiss_fft_cpx x = fa[k], y = fb[k];
    fa[k] = {x.r * y.r + x.i * y.i, x.i * y.r - x.r * y.i};
  }
  kiss_fftri(inv, fa.data(), c.data());
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);

  double source_energy = 0.0;
  for (float s : source) source_energy += double(s) * s;
  std::vector<double> prefix(received.size() + 1, 0.0);
  for (std::size_t i = 0; i < received.size(); ++i) {
    prefix[i + 1] = prefix[i] + double(received[i]) * received[i];
  }
  double best = 0.0;
  for (std::size_t lag = 0; lag + source.size() <= received.size(); ++lag) {
    const double window = prefix[lag + source.size()] - prefix[lag];
    if (window <= 0.0) continue;
    best = std::max(best, double(c[lag]) / double(n) / std::sqrt(source_energy * window));
  }
  return best;
}

}  // namespace desktop::testing
