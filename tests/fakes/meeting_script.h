// One short meeting, spoken at test time by espeak-ng in two voices at 48 kHz: the far side
// (remote participants, played into "spk") and the near side (the user). The microphone hears
// the near side plus the far side's echo from a laptop speaker, by default 200 ms late, about
// 10 dB down, lightly low-passed. Two near utterances start while the far side is still talking.
#pragma once

#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/meeting_fixture.h"
#include "fakes/real_time_playback.h"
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

// The meeting's lines and as many again, every one spoken by the user one after another, the far
// side silent: 75 s of the microphone's speech and no echo, long enough for two speech
// connections in a row that stay mute for their whole time.
inline const std::vector<Line>& long_meeting_lines() {
  static const std::vector<Line> lines = [] {
    std::vector<std::string> texts;
    for (const auto& line : meeting_lines()) texts.push_back(line.text);
    for (const char* text :
         {"Before we close, a quick word about the office move.",
          "Is the new office still opening in June?",
          "It is, and the desks arrive two weeks before that.",
          "Good, my team would like seats near the windows.",
          "Please send me the list of names by Friday.", "I will send it tomorrow morning.",
          "The parking passes will change at the same time.",
          "Do we need to apply for the new ones?", "No, they are issued automatically.",
          "That makes it easy, thank you.", "One last thing, the team survey closes on Monday.",
          "Noted, I will remind everyone this afternoon.", "Anything else from anyone today?",
          "Nothing more from me, see you on Tuesday."})
      texts.push_back(text);
    std::vector<Line> near;
    for (auto& text : texts) near.push_back({Side::near, std::move(text)});
    return near;
  }();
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

// How the far side reaches the microphone.
struct EchoPath {
  double delay_secs = 0.2;
  double gain_db = -10.0;
  double low_pass_hz = 3000.0;  // a one-pole low-pass; 0: none
};

// The meeting, or an empty one (ok() false) without espeak-ng and sox.
inline Meeting make_meeting(const EchoPath& echo = {},
                            const std::vector<Line>& script = meeting_lines()) {
  using namespace testing::meeting_detail;
  constexpr double kGap = 0.8, kOverlapAfter = 1.2;
  Meeting m;
  double end_of_previous = 1.0, start_of_previous = 0.0;
  std::vector<float> near;
  for (const auto& line : script) {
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

  // The laptop's speaker heard by its microphone.
  const auto delay = std::size_t(echo.delay_secs * kDeviceRate + 0.5);
  const float gain = float(std::pow(10.0, echo.gain_db / 20.0));
  const float a = echo.low_pass_hz > 0.0
                      ? float(1.0 - std::exp(-2.0 * M_PI * echo.low_pass_hz / kDeviceRate))
                      : 1.0f;
  float low = 0.0f;
  m.mic.assign(length, 0.0f);
  for (std::size_t i = 0; i < length; ++i) {
    low += a * ((i >= delay ? m.far[i - delay] : 0.0f) - low);
    m.mic[i] = near[i] + gain * low;
  }
  return m;
}

// How the meeting reaches the audio server. The far side plays through one stream, moved to each
// sink of `far_sinks` at its time on the timeline; a sink named "" is the default output, which
// the stream then follows as the server moves it, in the same step, when the default changes. With
// `mic_gap`, the microphone feed's stream is closed at its start, `take_mic_away` runs, and at its
// end `bring_mic_back` runs and the feed goes on into a fresh stream once it returned. With
// `server_restart_at`, both streams are closed at that time, `restart_server` runs, and the meeting
// goes on in fresh streams from where the listener was: the timeline pauses while the server is
// away.
struct Playback {
  struct Gap {
    double from = 0.0, to = 0.0;  // seconds on the timeline
  };
  std::vector<std::pair<double, std::string>> far_sinks{{0.0, "spk"}};
  std::optional<Gap> mic_gap{};
  std::function<void()> take_mic_away{}, bring_mic_back{};
  std::optional<double> server_restart_at{};
  std::function<void()> restart_server{};
  // The far side's sink and "micfeed" are two channels of one device (the services'
  // "one-clock" devices), so the feed needs no resync. A block that waited a second on the
  // server (a frozen one) is waited out a second more before anything else is written: a null
  // sink thawed renders the time it missed at once, and audio written meanwhile would be cut up
  // among that silence, which no sound card does. From then on the place on the timeline is
  // counted on the clock from where the streams went on: the server's latency readings take
  // seconds to settle after such a jump.
  bool one_clock = false;
};

inline constexpr const char* kFarStreamName = "meeting-far";

// Moves the playback stream named `stream` to `sink` with pactl, as the server moves a stream
// that follows the default output; false when it is not found or the move failed.
inline bool move_playback_stream(const std::string& stream, const std::string& sink) {
  FILE* list = ::popen("pactl list sink-inputs 2>/dev/null", "r");
  if (!list) return false;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, list)) text.append(buf, n);
  ::pclose(list);
  const std::string named = "media.name = \"" + stream + "\"";
  for (std::size_t at = text.find("Sink Input #"); at != std::string::npos;) {
    const std::size_t next = text.find("Sink Input #", at + 1);
    const std::string block = text.substr(at, next == std::string::npos ? next : next - at);
    if (block.find(named) != std::string::npos) {
      const std::string index = block.substr(12, block.find_first_of("\r\n") - 12);
      const std::string cmd = "pactl move-sink-input " + index + " " + sink + " 2>/dev/null";
      return std::system(cmd.c_str()) == 0;
    }
    at = next;
  }
  return false;
}

// How the playback kept time. A stream the player left without audio stops and waits for more,
// so everything after is heard that much later and a line it cut has a hole: the stream's
// position falling behind the wall clock is that wait.
struct PlaybackTiming {
  bool real_time = false;   // the player and the audio server ran at a real-time priority
  double worst_wait = 0.0;  // seconds: the most a stream fell behind the wall clock
  double wait_at = 0.0;     // seconds on the timeline where it had fallen that far
  // Each time a stream fell further behind than before by more than 20 ms: where on the
  // timeline, and by how much.
  std::vector<std::pair<double, double>> stalls;
};

namespace detail {

// A stream's position (seconds of it played) against the wall clock: how far it fell behind
// the best it kept.
class WaitWatch {
 public:
  void at(double wall, double played, double timeline, PlaybackTiming& timing) {
    const double behind = wall - played;
    least_ = std::min(least_, behind);
    const double wait = behind - least_;
    if (wait > reported_ + 0.02) {
      timing.stalls.emplace_back(timeline, wait - reported_);
      reported_ = wait;
    }
    if (wait > timing.worst_wait) {
      timing.worst_wait = wait;
      timing.wait_at = timeline;
    }
  }

 private:
  double least_ = 1e300;
  double reported_ = 0.0;
};

inline double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace detail

// Plays `far` and `mic` ("micfeed") from one thread, 10 ms to each in turn, so the two start
// together. `progress(seconds)` is called after each block with about where the playback is on
// the timeline (what was written less what the far stream holds), the first time once both
// streams run; playback ends early when it returns false. False when a stream failed. With
// `timing`, says how well the streams kept time.
template <class Progress>
bool play_meeting(const Meeting& m, Progress progress, const Playback& how = {},
                  PlaybackTiming* timing = nullptr) {
  const fakes::RealTimePlayback priority;
  PlaybackTiming kept;
  kept.real_time = priority.raised();
  detail::WaitWatch far_watch, feed_watch;
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, std::uint32_t(kDeviceRate), 1};
  pa_buffer_attr attr{};
  attr.maxlength = attr.minreq = attr.fragsize = std::uint32_t(-1);
  // Asked a second ahead, so that a busy machine does not starve the streams; the server grants
  // what it grants (about half of it), and the position is read from the stream.
  attr.tlength = std::uint32_t(pa_usec_to_bytes(1000 * 1000, &format));
  attr.prebuf = std::uint32_t(pa_usec_to_bytes(20 * 1000, &format));
  int error = 0;
  auto open = [&](const std::string& sink, const char* name) {
    return pa_simple_new(nullptr, "meeting-e2e", PA_STREAM_PLAYBACK,
                         sink.empty() ? nullptr : sink.c_str(), name, &format, nullptr, &attr,
                         &error);
  };
  auto close = [&](pa_simple*& s, bool drain) {
    bool ok = true;
    if (s && drain) ok = pa_simple_drain(s, &error) == 0;
    if (s) pa_simple_free(s);
    s = nullptr;
    return ok;
  };
  pa_simple* far = open(how.far_sinks.front().second, kFarStreamName);
  pa_simple* feed = open("micfeed", "micfeed");
  bool ok = feed && far;
  constexpr std::size_t kBlock = kDeviceRate / 100;
  // How far the feed may fall behind the far side's stream before it is brought back to it.
  constexpr double kFeedResync = 0.1;
  std::future<void> away, back;
  std::size_t mic_next = 0;  // the next sample of the feed to write
  // The feed holds late audio until then (steady seconds; 0: it does not): it is let play out.
  double feed_drain_until = 0.0;
  constexpr double kSteadyWindow = 0.1;  // seconds over which the far side's pace is judged
  bool far_steady = false;
  double last_block_at = detail::steady_seconds();
  std::pair<double, double> steady_mark{0.0, last_block_at};  // (played, steady seconds)
  std::size_t next_sink = 1;                                  // the next move of the far stream
  bool more = true, restarted = false;
  constexpr double kStall = 1.0;  // seconds a block waited on a frozen server
  double block_began = detail::steady_seconds();
  std::optional<std::pair<double, double>> resumed;  // (timeline, steady seconds)
  for (std::size_t at = 0; ok && more && at + kBlock <= m.mic.size(); at += kBlock) {
    // The last block waited on the server: a write of either stream.
    if (how.one_clock && detail::steady_seconds() - block_began >= kStall) {
      std::this_thread::sleep_for(std::chrono::duration<double>(kStall));
      resumed.emplace(double(at) / kDeviceRate, detail::steady_seconds());
    }
    block_began = detail::steady_seconds();
    ok = pa_simple_write(far, m.far.data() + at, kBlock * sizeof(float), &error) == 0;
    const double written = double(at + kBlock) / kDeviceRate;
    const pa_usec_t held = ok ? pa_simple_get_latency(far, &error) : 0;
    const double played =
        resumed ? std::min(written, resumed->first + detail::steady_seconds() - resumed->second)
                : written - double(held) / 1e6;
    if (ok && how.server_restart_at && !restarted && played >= *how.server_restart_at) {
      restarted = true;
      close(far, false);
      close(feed, false);
      how.restart_server();
      far = open(how.far_sinks[next_sink - 1].second, kFarStreamName);
      feed = open("micfeed", "micfeed");
      ok = far && feed;
      // What the old streams held unplayed went with them: both go on from the listener's place.
      const std::size_t resume =
          std::max(kBlock, std::size_t(played * kDeviceRate) / kBlock * kBlock);
      mic_next = resume;
      at = resume - kBlock;
      continue;
    }
    if (ok && next_sink < how.far_sinks.size() && played >= how.far_sinks[next_sink].first) {
      ok = move_playback_stream(kFarStreamName, how.far_sinks[next_sink].second);
      ++next_sink;
    }
    // In a gap the feed's stream plays out what it holds, then goes; once the microphone is
    // back, a fresh stream takes the feed from where the playback is.
    const bool in_gap =
        how.mic_gap && double(at) / kDeviceRate >= how.mic_gap->from && !back.valid();
    if (how.mic_gap && !away.valid() && played >= how.mic_gap->from) {
      close(feed, false);
      away = std::async(std::launch::async, how.take_mic_away);
    }
    if (away.valid() && !back.valid() && played >= how.mic_gap->to) {
      away.wait();
      back = std::async(std::launch::async, how.bring_mic_back);
    }
    if (!feed && back.valid() &&
        back.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      feed = open("micfeed", "micfeed");
      ok = ok && feed;
      // The fresh feed queues what the far side's stream holds now, so both play the same
      // moment of the timeline.
      const std::size_t queued =
          std::min<std::size_t>(at + kBlock, std::size_t(double(held) * kDeviceRate / 1e6 + 0.5));
      mic_next = std::max(mic_next, at + kBlock - queued);
    }
    // Whether the far side's stream is taken at real time: not while a frozen server catches up.
    const double now = detail::steady_seconds();
    if (now - last_block_at > kSteadyWindow) {
      far_steady = false;  // the player waited: judged afresh
      steady_mark = {played, now};
    } else if (now - steady_mark.second >= kSteadyWindow) {
      far_steady = played - steady_mark.first <= now - steady_mark.second + 0.2 * kSteadyWindow;
      steady_mark = {played, now};
    }
    last_block_at = now;
    if (ok && feed && !in_gap) {
      // One sound card plays both sides on one clock. Here they are two streams, and a frozen
      // server's catch-up takes the far side's audio faster than real time for a while, the
      // feed's not: the feed is left holding what the microphone should have heard by then.
      // Once the far side's stream is taken at real time again, nothing more goes to the feed
      // until it played its late audio out (down to what the far side's stream holds), and it
      // goes on from the far side's place.
      const pa_usec_t feed_held = pa_simple_get_latency(feed, &error);
      const double late = played - (double(mic_next) / kDeviceRate - double(feed_held) / 1e6);
      bool writing = true;
      if (late > kFeedResync && far_steady && !how.one_clock) {
        if (feed_drain_until == 0.0) feed_drain_until = now + double(feed_held) / 1e6 + kFeedResync;
        writing = feed_held <= held || now >= feed_drain_until;
        if (writing) {
          const auto missing = std::size_t(
              double(held > feed_held ? held - feed_held : 0) * kDeviceRate / 1e6 + 0.5);
          mic_next = std::max(mic_next, at + kBlock - std::min(at + kBlock, missing));
          feed_drain_until = 0.0;
        }
      } else {
        feed_drain_until = 0.0;
      }
      if (writing && mic_next < at + kBlock) {
        ok = pa_simple_write(feed, m.mic.data() + mic_next,
                             (at + kBlock - mic_next) * sizeof(float), &error) == 0;
        mic_next = at + kBlock;
      }
      // A fresh feed after a gap starts a timeline of its own: only the first one is watched.
      if (ok && !how.mic_gap) {
        feed_watch.at(now, double(mic_next) / kDeviceRate - double(feed_held) / 1e6, played, kept);
      }
    }
    if (ok) far_watch.at(detail::steady_seconds(), played, played, kept);
    more = progress(std::max(0.0, played));
  }
  if (away.valid()) away.wait();
  if (back.valid()) back.wait();
  ok = close(far, more) && ok;
  ok = close(feed, more) && ok;
  if (timing) *timing = kept;
  return ok;
}

}  // namespace desktop::e2e
