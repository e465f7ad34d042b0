// One short meeting, spoken at test time by espeak-ng in two voices at 48 kHz: the far side
// (remote participants, played into "spk") and the near side (the user). The microphone hears
// the near side plus the far side's echo from a laptop speaker: 200 ms late, about 10 dB down,
// lightly low-passed. Two near utterances start while the far side is still talking.
#pragma once

#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "audio/meeting_fixture.h"
#include "fakes/speech_recogniser.h"

namespace desktop::e2e {

inline constexpr std::size_t kDeviceRate = 48000;

enum class Side { near, far };

struct Line {
  Side side;
  std::string text;
  bool over_previous = false;  // starts while the previous line is still being spoken
};

struct Spoken {
  Side side;
  std::string text;
  double start = 0.0;  // seconds on the meeting's timeline
  double duration = 0.0;
  std::vector<float> samples;  // mono, kDeviceRate
};

struct Meeting {
  std::vector<Spoken> lines;
  std::vector<float> far;  // for "spk"
  std::vector<float> mic;  // for "micfeed": near + echo
  double seconds() const { return double(mic.size()) / kDeviceRate; }
  bool ok() const { return !lines.empty(); }

  // What the fake speech server is handed: every line's waveform and text.
  std::vector<fakes::KnownUtterance> known() const {
    std::vector<fakes::KnownUtterance> out;
    for (const auto& l : lines) out.push_back({l.text, l.samples, std::uint32_t(kDeviceRate)});
    return out;
  }
};

inline const std::vector<Line>& meeting_lines() {
  static const std::vector<Line> lines = {
      {Side::far, "Good morning everyone, thanks for joining the weekly planning call."},
      {Side::near, "Morning, happy to be here."},
      {Side::far, "First, the release is still on track for the end of the month."},
      {Side::near, "Sorry, is that the mobile release as well?", true},
      {Side::far, "Yes, the mobile build ships on the same day."},
      {Side::near, "Great, then I will tell the support team."},
      {Side::far, "Second, the billing team closed most of the critical issues."},
      {Side::far, "Two of them remain open and need an owner."},
      {Side::near, "I can take one of the billing issues this week.", true},
      {Side::far, "Thank you, that helps a lot."},
      {Side::near, "Thanks, that sounds like a good plan to me."},
      {Side::far, "Let us meet again next Tuesday at ten."},
  };
  return lines;
}

// Without leading and trailing silence, so a line's start is where its voice starts.
inline std::vector<float> trimmed(std::vector<float> x) {
  auto loud = [](float s) { return std::abs(s) > 0.01f; };
  auto first = std::find_if(x.begin(), x.end(), loud);
  auto last = std::find_if(x.rbegin(), x.rend(), loud).base();
  if (first >= last) return {};
  return {first, last};
}

// The meeting, or an empty one (ok() false) without espeak-ng and sox.
inline Meeting make_meeting() {
  using namespace testing::meeting_detail;
  constexpr double kGap = 0.8, kOverlapAfter = 1.2;
  Meeting m;
  double end_of_previous = 1.0, start_of_previous = 0.0;
  std::vector<float> near;
  for (const auto& line : meeting_lines()) {
    auto voice = line.side == Side::far ? speech("en", 40, line.text, kDeviceRate)
                                        : speech("en-us+f4", 75, line.text, kDeviceRate);
    voice = trimmed(std::move(voice));
    if (voice.empty()) return {};
    scale_to_dbfs(voice, -20.0);
    Spoken s{line.side, line.text, 0.0, double(voice.size()) / kDeviceRate, std::move(voice)};
    s.start = line.over_previous ? start_of_previous + kOverlapAfter : end_of_previous + kGap;
    add_at(line.side == Side::far ? m.far : near, s.samples,
           std::size_t(s.start * kDeviceRate + 0.5));
    start_of_previous = s.start;
    end_of_previous = std::max(end_of_previous, s.start + s.duration);
    m.lines.push_back(std::move(s));
  }
  const std::size_t length = std::size_t((end_of_previous + 1.5) * kDeviceRate);
  m.far.resize(length, 0.0f);
  near.resize(length, 0.0f);

  // The laptop's speaker heard by its microphone: 200 ms, -10 dB, a one-pole low-pass at 3 kHz.
  const std::size_t delay = kDeviceRate / 5;
  const float gain = float(std::pow(10.0, -10.0 / 20.0));
  const float a = float(1.0 - std::exp(-2.0 * M_PI * 3000.0 / kDeviceRate));
  float low = 0.0f;
  m.mic.assign(length, 0.0f);
  for (std::size_t i = 0; i < length; ++i) {
    low += a * ((i >= delay ? m.far[i - delay] : 0.0f) - low);
    m.mic[i] = near[i] + gain * low;
  }
  return m;
}

// Plays `far` to "spk" and `mic` to "micfeed" from one thread, 10 ms to each in turn, so the two
// start together; calls `started` once both streams run. False when a stream failed.
template <class Started>
bool play_meeting(const Meeting& m, Started started) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(kDeviceRate), 1};
  pa_buffer_attr attr{};
  attr.maxlength = attr.minreq = attr.fragsize = std::uint32_t(-1);
  attr.tlength = std::uint32_t(pa_usec_to_bytes(200 * 1000, &spec));
  attr.prebuf = std::uint32_t(pa_usec_to_bytes(20 * 1000, &spec));
  int error = 0;
  auto open = [&](const char* sink) {
    return pa_simple_new(nullptr, "meeting-e2e", PA_STREAM_PLAYBACK, sink, sink, &spec, nullptr,
                         &attr, &error);
  };
  pa_simple* to_spk = open("spk");
  pa_simple* to_feed = open("micfeed");
  bool ok = to_spk && to_feed;
  constexpr std::size_t kBlock = kDeviceRate / 100;
  bool told = false;
  for (std::size_t at = 0; ok && at + kBlock <= m.mic.size(); at += kBlock) {
    ok = pa_simple_write(to_spk, m.far.data() + at, kBlock * sizeof(float), &error) == 0 &&
         pa_simple_write(to_feed, m.mic.data() + at, kBlock * sizeof(float), &error) == 0;
    if (!told) {
      started();
      told = true;
    }
  }
  for (pa_simple* s : {to_spk, to_feed}) {
    if (!s) continue;
    ok = pa_simple_drain(s, &error) == 0 && ok;
    pa_simple_free(s);
  }
  return ok;
}

}  // namespace desktop::e2e
