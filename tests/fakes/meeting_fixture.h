// A synthetic meeting for the echo tests, made at test time: a far end speaking for about 23 s
// (the loudspeaker's signal, which the loopback hands over as the reference), a near speaker
// talking twice over it (double talk) and once after it (near only), and the microphone hearing
// the near speaker plus the far end through a small room. With the measures the echo tests
// share: echo return loss enhancement and the loss of near speech.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kiss_fftr.h>
#include <unistd.h>

#include "fakes/signals.h"

namespace desktop::testing {

inline constexpr std::size_t kMeetingRate = 16000;
inline constexpr std::size_t kMeetingFrame = kMeetingRate / 100;

struct SampleSpan {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last sample
};

struct MeetingOptions {
  double echo_delay_ms = 60.0;
  // > 0: the reference's clock runs fast by this many parts per million.
  double reference_drift_ppm = 0.0;
  // false: the far end plays, but none of it reaches the microphone (a headset).
  bool echo = true;
  // Set: the far end reaches the microphone by one direct path this many dB down, without the
  // room (a laptop speaker beside its microphone); else through the room at -3 dB.
  std::optional<double> direct_echo_db = std::nullopt;
  // The room's level overall, when the far end comes through it.
  double room_echo_db = -3.0;
  // When the two near utterances over far speech begin.
  std::array<double, 2> double_talk_at_secs = {6.0, 14.0};
  // The microphone's own noise (dBFS). An ERLE cannot be measured above echo level less this.
  double noise_db = -60.0;
  std::uint32_t seed = 18;
};

struct MeetingFixture {
  std::vector<float> reference;         // what the loopback delivers, from sample 0
  std::vector<float> near;              // the clean near speech, on the microphone's timeline
  std::vector<float> echo;              // the far end as the microphone hears it
  std::vector<float> mic;               // near + echo + noise
  std::vector<SampleSpan> double_talk;  // near utterances over far speech
  SampleSpan near_only;                 // the near utterance after the far end ended
  bool ok() const { return !mic.empty(); }
};

namespace meeting_detail {

inline double rms(std::span<const float> x) {
  double e = 0.0;
  for (float s : x) e += double(s) * s;
  return x.empty() ? 0.0 : std::sqrt(e / double(x.size()));
}

inline void scale_to_dbfs(std::vector<float>& x, double dbfs) {
  const double r = rms(x);
  if (r <= 0.0) return;
  const double g = std::pow(10.0, dbfs / 20.0) / r;
  for (float& s : x) s = float(s * g);
}

// espeak-ng at `rate` (resampled by sox), cached for the life of the test program.
inline std::vector<float> speech(const std::string& voice, int pitch, const std::string& text,
                                 std::size_t rate = kMeetingRate) {
  static std::mutex mu;
  static std::map<std::string, std::vector<float>> cache;
  const std::string key =
      voice + "|" + std::to_string(pitch) + "|" + std::to_string(rate) + "|" + text;
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestrum-meeting-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / (std::to_string(cache.size()) + ".wav")).string();
  const std::string cmd = "espeak-ng -v " + voice + " -p " + std::to_string(pitch) + " --stdout '" +
                          text + "' 2>/dev/null | sox -t wav - -r " + std::to_string(rate) +
                          " -b 16 -c 1 '" + path + "' 2>/dev/null";
  std::vector<float> out;
  if (std::system(cmd.c_str()) == 0) out = read_wav(path).samples;
  std::filesystem::remove_all(dir);
  cache.emplace(key, out);
  return out;
}

// Decaying Gaussian noise behind a direct tap, at `level_db` overall: a small office.
inline std::vector<float> room_response(std::mt19937& rng, double level_db = -3.0) {
  constexpr double kLengthSecs = 0.2, kRt60Secs = 0.06;
  const std::size_t n = std::size_t(kLengthSecs * kMeetingRate);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<float> h(n);
  h[0] = 1.0f;
  for (std::size_t i = 1; i < n; ++i) {
    const double t = double(i) / kMeetingRate;
    h[i] = float(0.4 * noise(rng) * std::exp(-6.9078 * t / kRt60Secs));
  }
  double e = 0.0;
  for (float s : h) e += double(s) * s;
  const double g = std::pow(10.0, level_db / 20.0) / std::sqrt(e);
  for (float& s : h) s = float(s * g);
  return h;
}

// x read at a clock `ppm` fast: windowed-sinc interpolation, so no band is lost.
inline std::vector<float> run_fast(std::span<const float> x, double ppm) {
  constexpr int kHalf = 16;
  const double step = 1.0 / (1.0 + ppm * 1e-6);
  std::vector<float> out(std::size_t(double(x.size()) / step));
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = double(n) * step;
    const auto base = std::ptrdiff_t(std::floor(t));
    double acc = 0.0;
    for (std::ptrdiff_t k = base - kHalf + 1; k <= base + kHalf; ++k) {
      if (k < 0 || k >= std::ptrdiff_t(x.size())) continue;
      const double d = t - double(k);
      const double sinc = d == 0.0 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
      const double window = 0.5 + 0.5 * std::cos(M_PI * d / kHalf);
      acc += x[std::size_t(k)] * sinc * window;
    }
    out[n] = float(acc);
  }
  return out;
}

inline void add_at(std::vector<float>& into, std::span<const float> x, std::size_t at) {
  if (into.size() < at + x.size()) into.resize(at + x.size(), 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) into[at + i] += x[i];
}

}  // namespace meeting_detail

// The linear convolution of x with h, through the FFT (the sanitizer run stays quick).
inline std::vector<float> fft_convolve(std::span<const float> x, std::span<const float> h) {
  if (x.empty() || h.empty()) return {};
  const std::size_t len = x.size() + h.size() - 1;
  std::size_t n = 2;
  while (n < len) n *= 2;
  kiss_fftr_cfg fwd = kiss_fftr_alloc(int(n), 0, nullptr, nullptr);
  kiss_fftr_cfg inv = kiss_fftr_alloc(int(n), 1, nullptr, nullptr);
  std::vector<float> a(n, 0.0f), b(n, 0.0f);
  std::copy(x.begin(), x.end(), a.begin());
  std::copy(h.begin(), h.end(), b.begin());
  std::vector<kiss_fft_cpx> fa(n / 2 + 1), fb(n / 2 + 1);
  kiss_fftr(fwd, a.data(), fa.data());
  kiss_fftr(fwd, b.data(), fb.data());
  for (std::size_t k = 0; k < fa.size(); ++k) {
    const kiss_fft_cpx p = fa[k], q = fb[k];
    fa[k] = {p.r * q.r - p.i * q.i, p.r * q.i + p.i * q.r};
  }
  kiss_fftri(inv, fa.data(), a.data());
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);
  a.resize(len);
  for (float& s : a) s /= float(n);
  return a;
}

// The lag in [0, max_lag] at which `later` best matches `earlier` (later[n + lag] ~ earlier[n]).
inline std::size_t best_lag(std::span<const float> earlier, std::span<const float> later,
                            std::size_t max_lag) {
  std::size_t best = 0;
  double best_score = -1.0;
  std::vector<float> reversed(earlier.rbegin(), earlier.rend());
  const auto c = fft_convolve(later, reversed);  // c[lag + earlier.size() - 1]
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    const std::size_t at = lag + earlier.size() - 1;
    if (at >= c.size()) break;
    if (c[at] > best_score) {
      best_score = c[at];
      best = lag;
    }
  }
  return best;
}

// Valgrind cannot run the echo engine's denormal check; tests switch it off under valgrind.
inline bool running_under_valgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::string_view(preload).find("vgpreload") != std::string_view::npos;
}

// A meeting as the options describe, or an empty one (ok() false) without espeak-ng.
inline MeetingFixture make_meeting(const MeetingOptions& options = {}) {
  using namespace meeting_detail;
  auto far = speech("en", 50,
                    "Good morning everyone, thanks for joining the weekly planning call. Today we "
                    "will go over the release schedule, the open bugs in the billing service, and "
                    "the hiring plan for next quarter. First, the release is still on track for "
                    "the end of the month, but the mobile build needs another round of testing. "
                    "Second, the billing team closed most of the critical issues, though two "
                    "remain open and need an owner.");
  const char* lines[] = {
      "Sorry, can I ask a quick question about the mobile build?",
      "I can take one of the billing issues this week.",
      "Thanks, that sounds like a good plan to me.",
  };
  std::vector<std::vector<float>> utterances;
  for (const char* line : lines) utterances.push_back(speech("en-us+f4", 75, line));
  if (far.empty() ||
      std::any_of(utterances.begin(), utterances.end(), [](const auto& u) { return u.empty(); })) {
    return {};
  }
  far.resize(std::min(far.size(), std::size_t(23 * kMeetingRate)));
  scale_to_dbfs(far, -18.0);
  for (auto& u : utterances) scale_to_dbfs(u, -18.0);

  MeetingFixture m;
  const std::size_t starts[] = {std::size_t(options.double_talk_at_secs[0] * kMeetingRate),
                                std::size_t(options.double_talk_at_secs[1] * kMeetingRate),
                                far.size() + std::size_t(0.8 * kMeetingRate)};
  for (std::size_t i = 0; i < 3; ++i) {
    add_at(m.near, utterances[i], starts[i]);
    const SampleSpan span{starts[i], starts[i] + utterances[i].size()};
    if (i < 2) {
      m.double_talk.push_back(span);
    } else {
      m.near_only = span;
    }
  }
  const std::size_t length = m.near.size() + kMeetingRate / 2;
  m.near.resize(length, 0.0f);

  std::mt19937 rng(options.seed);
  m.echo.assign(length, 0.0f);
  if (options.echo) {
    const auto room = room_response(rng, options.room_echo_db);
    auto heard = fft_convolve(far, room);
    if (options.direct_echo_db) {
      const float gain = float(std::pow(10.0, *options.direct_echo_db / 20.0));
      heard.assign(far.begin(), far.end());
      for (float& s : heard) s *= gain;
    }
    const auto delay = std::size_t(options.echo_delay_ms * kMeetingRate / 1000.0);
    for (std::size_t i = 0; i < heard.size() && i + delay < length; ++i) {
      m.echo[i + delay] = heard[i];
    }
  }
  std::normal_distribution<double> noise(0.0, std::pow(10.0, options.noise_db / 20.0));
  m.mic.resize(length);
  for (std::size_t i = 0; i < length; ++i) m.mic[i] = float(m.near[i] + m.echo[i] + noise(rng));

  m.reference =
      options.reference_drift_ppm > 0.0 ? run_fast(far, options.reference_drift_ppm) : far;
  m.reference.resize(length, 0.0f);
  return m;
}

namespace meeting_detail {

inline double energy(std::span<const float> x) {
  double e = 0.0;
  for (float s : x) e += double(s) * s;
  return e;
}

inline bool inside(const SampleSpan& s, std::size_t at) {
  return at >= s.begin && at < s.end;
}

// Frames more than 100 ms from any near speech, so the output's latency cannot reach them.
inline bool near_silent(const MeetingFixture& m, std::size_t frame_start) {
  constexpr std::size_t kGuard = kMeetingRate / 10;
  const std::size_t from = frame_start > kGuard ? frame_start - kGuard : 0;
  const std::size_t to = std::min(m.near.size(), frame_start + kMeetingFrame + kGuard);
  return energy(std::span(m.near).subspan(from, to - from)) == 0.0;
}

inline bool loud(std::span<const float> frame) {
  return rms(frame) > std::pow(10.0, -45.0 / 20.0);
}

}  // namespace meeting_detail

// 10·log10(Σmic²/Σout²) over the 10 ms frames after the first 2 s that carry echo and no near
// speech. `out` is on the microphone's timeline (out[n] is mic[n] processed). With `judged`, only
// the frames that begin at a sample it marks count.
inline double erle_db(const MeetingFixture& m, std::span<const float> out,
                      const std::vector<bool>& judged = {}) {
  using namespace meeting_detail;
  double in_e = 0.0, out_e = 0.0;
  const std::size_t n = std::min(out.size(), m.mic.size());
  for (std::size_t at = 2 * kMeetingRate; at + kMeetingFrame <= n; at += kMeetingFrame) {
    if (!judged.empty() && (at >= judged.size() || !judged[at])) continue;
    if (!loud(std::span(m.echo).subspan(at, kMeetingFrame)) || !near_silent(m, at)) continue;
    in_e += energy(std::span(m.mic).subspan(at, kMeetingFrame));
    out_e += energy(out.subspan(at, kMeetingFrame));
  }
  return 10.0 * std::log10(in_e / std::max(out_e, 1e-20));
}

// 10·log10(Σr²/Σout²) over the double-talk frames, r being the clean near speech shifted and
// scaled to the output as the near-only stretch shows it (so the high-pass and the latency do
// not count as loss). With `judged`, only the frames that begin at a sample it marks count, and
// without the whole near-only stretch marked there is no measure (NaN).
inline double near_speech_loss_db(const MeetingFixture& m, std::span<const float> out,
                                  const std::vector<bool>& judged = {}) {
  using namespace meeting_detail;
  const SampleSpan only = m.near_only;
  if (out.size() < only.end + kMeetingRate / 4) return 1e9;
  if (!judged.empty() && (judged.size() < only.end + kMeetingRate / 4 ||
                          !std::all_of(judged.begin() + std::ptrdiff_t(only.begin),
                                       judged.begin() + std::ptrdiff_t(only.end + kMeetingRate / 4),
                                       [](bool j) { return j; })))
    return std::numeric_limits<double>::quiet_NaN();
  const auto clean = std::span(m.near).subspan(only.begin, only.end - only.begin);
  const std::size_t lag = best_lag(clean, out.subspan(only.begin), kMeetingRate / 4);
  double cross = 0.0, self = 0.0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    cross += double(clean[i]) * out[only.begin + lag + i];
    self += double(clean[i]) * clean[i];
  }
  const double gain = cross / self;
  double r_e = 0.0, out_e = 0.0;
  for (const SampleSpan& dt : m.double_talk) {
    for (std::size_t at = dt.begin; at + kMeetingFrame <= dt.end; at += kMeetingFrame) {
      if (!judged.empty() && (at >= judged.size() || !judged[at])) continue;
      const auto frame = std::span(m.near).subspan(at, kMeetingFrame);
      if (!loud(frame) || !loud(std::span(m.echo).subspan(at, kMeetingFrame))) continue;
      if (at + lag + kMeetingFrame > out.size()) continue;
      r_e += gain * gain * energy(frame);
      out_e += energy(out.subspan(at + lag, kMeetingFrame));
    }
  }
  return 10.0 * std::log10(r_e / std::max(out_e, 1e-20));
}

// 10·log10(Σout²/Σmic²) over the frames of near speech, the output shifted back by `lag`.
inline double near_gain_db(const MeetingFixture& m, std::span<const float> out, std::size_t lag) {
  using namespace meeting_detail;
  double in_e = 0.0, out_e = 0.0;
  for (std::size_t at = 0; at + lag + kMeetingFrame <= std::min(out.size(), m.mic.size());
       at += kMeetingFrame) {
    if (!loud(std::span(m.near).subspan(at, kMeetingFrame))) continue;
    in_e += energy(std::span(m.mic).subspan(at, kMeetingFrame));
    out_e += energy(out.subspan(at + lag, kMeetingFrame));
  }
  return 10.0 * std::log10(out_e / std::max(in_e, 1e-20));
}

}  // namespace desktop::testing
