// A whole meeting through the real program in the local build: the page starts a notes capture
// as transcriber, the meeting is played into the test audio server (the far side to "spk", the
// near side and the far side's echo to "micfeed"), the real speech client streams to the fake
// speech server, which recognises the utterances in what each channel really delivered, and the
// transcript the fake service receives is what a user would find after the meeting. The same
// meeting runs once plain and once under each fault: the speech connection lost, failing saves,
// the microphone gone for a while, the default output switched, the program terminated.
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/meeting_fixture.h"
#include "fakes/meeting_script.h"
#include "e2e/meeting_session.h"
#include "e2e/program.h"
#include "fakes/fake_service.h"
#include "fakes/fake_speech_server.h"
#include "fakes/player_stalls.h"

namespace desktop {
namespace {

using e2e::kMeetingId;
using e2e::kSavePath;

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::channel_of;
using e2e::describe;
using e2e::heard;
using e2e::Heard;
using e2e::is_transcript_save;
using e2e::occurrences;
using e2e::program_log;
using e2e::stored_segments;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs a tool and hands back what it printed; empty when it failed.
std::string tool_output(std::vector<std::string> argv, const fs::path& dir) {
  const auto out = dir / "tool.out";
  fs::remove(out);
  if (e2e::run_tool(std::move(argv), out) != 0) return {};
  std::ifstream in(out);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A stretch of the timeline where a fault was on.
struct Window {
  double from = 0.0, to = 0.0;
};

// Something done when the playback reaches `at` seconds of the timeline.
struct Cue {
  double at = 0.0;
  std::function<void()> act;
};

// One meeting through the real program: the fake speech server recognising the meeting's lines,
// the fake service serving the page and taking the saves, the program started with its own state
// and signed in, capturing as transcriber with the speech stream running.
class Meeting : public ::testing::Test {
 protected:
  virtual const e2e::Meeting& script() const {
    static const e2e::Meeting meeting = e2e::make_meeting();
    return meeting;
  }
  const std::vector<e2e::Spoken>& lines() const { return script().lines; }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
    if (!script().ok()) GTEST_SKIP() << "espeak-ng or sox is not installed";
    const auto name = std::string("kestrum-e2e-meeting-") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
    const auto failed = session_.start(script(), name);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    session_.keep_dir = HasFailure();
    if (!HasFailure()) return;
    // What the speech server heard, 16-bit interleaved at 16 kHz, for a look at what went wrong.
    int n = 0;
    for (const auto& c : speech_->connections()) {
      std::ofstream out(dir_ / ("speech-" + std::to_string(n++) + ".raw"), std::ios::binary);
      for (const auto& chunk : c.audio()) out << chunk;
    }
    std::cerr << "the program's state and the audio heard are in " << dir_ << "\n";
  }

  // Plays the whole meeting (or until `keep_playing_` turns false); each cue runs on a thread of
  // its own once the playback reached its time.
  void play(std::vector<Cue> cues = {}, const e2e::Playback& how = {}) {
    std::mutex mu;
    std::condition_variable reached;
    double position = -1.0;
    bool over = false;
    std::thread cue_thread([&] {
      for (auto& cue : cues) {
        std::unique_lock lock(mu);
        reached.wait(lock, [&] { return over || position >= cue.at; });
        if (position < cue.at) return;
        lock.unlock();
        cue.act();
        cues_run_++;
      }
    });
    const bool played = e2e::play_meeting(
        script(),
        [&](double seconds) {
          std::lock_guard lock(mu);
          const double wall = wall_seconds();
          if (position < 0) t0_ = wall;
          position = seconds;
          if (!played_.empty()) seconds = std::max(seconds, played_.back().first);
          played_.emplace_back(seconds, wall);
          reached.notify_all();
          return keep_playing_.load();
        },
        how, &timing_);
    // Its end, once drained: a stall in the last audio the streams held shows too.
    const double end = double(script().mic.size()) / e2e::kDeviceRate;
    if (played && keep_playing_ && !played_.empty() && end > played_.back().first)
      played_.emplace_back(end, wall_seconds());
    std::cerr << playback_timing() << "\n";
    {
      std::lock_guard lock(mu);
      over = true;
      reached.notify_all();
    }
    cue_thread.join();
    played_until_ = wall_seconds();
    EXPECT_TRUE(played);
    EXPECT_EQ(cues_run_, cues.size()) << "the meeting ended before every fault was staged";
  }

  static bool recognised(const std::vector<fakes::SpeechConnectionRecord>& connections,
                         const e2e::Spoken& line) {
    for (const auto& c : connections)
      for (const auto& r : c.recognised)
        if (r.transcript == line.text && r.channel == channel_of(line)) return true;
    return false;
  }
  // Waits until the speech server answered each line marked in `wanted`.
  void wait_answered(const std::vector<bool>& wanted) {
    const auto clear = clear_of_stalls(wanted);
    speech_->wait(
        [&](const auto& connections) {
          for (std::size_t i = 0; i < lines().size(); ++i)
            if (clear[i] && !recognised(connections, lines()[i])) return false;
          return true;
        },
        20s);
  }

  // The page stops the capture, then the program ends on SIGTERM with exit status 0.
  void stop_from_page() {
    const auto failed = session_.stop_from_page();
    EXPECT_TRUE(failed.empty()) << failed;
  }

  // The lines that must be saved: those finished before every fault and those beginning 2 s
  // after it ended.
  std::vector<bool> clear_of(const std::vector<Window>& faults) const {
    std::vector<bool> out;
    for (const auto& line : lines()) {
      bool clear = true;
      for (const auto& w : faults)
        clear = clear && (line.start + line.duration <= w.from || line.start >= w.to + 2.0);
      out.push_back(clear);
    }
    return out;
  }

  // The transcript the service holds: each line marked in `required` once, the others at most
  // once, every saved one on its line's channel near its time and in timeline order, nothing else.
  void expect_saved(const std::vector<bool>& wanted) {
    const auto required = clear_of_stalls(wanted);
    const auto stalls = machine_stalls();
    const auto all = heard(stored_segments(service_), t0_);
    std::string answered;
    for (const auto& c : speech_->connections())
      for (const auto& r : c.recognised)
        answered += fmt::format("  {:7.3f} ch{} {}\n", r.start, r.channel, r.transcript);
    SCOPED_TRACE("saved:\n" + describe(all) + "answered (each connection's clock):\n" + answered +
                 playback_timing());
    std::vector<const Heard*> matched;
    for (std::size_t i = 0; i < lines().size(); ++i) {
      const auto& line = lines()[i];
      std::vector<const Heard*> found;
      for (const auto& h : all)
        if (h.text == line.text && h.channel == channel_of(line)) found.push_back(&h);
      if (required[i])
        EXPECT_EQ(found.size(), 1u) << line.text;
      else
        EXPECT_LE(found.size(), 1u) << line.text;
      if (found.empty()) continue;
      matched.push_back(found[0]);
      // Where the player was when, not where the script said: a stall of the machine puts
      // everything after it later, and what the server rendered of it no player can tell.
      bool split = false;
      double slack = 0.0;
      for (const auto& w : stalls) {
        split = split || (line.start < w.to && line.start + line.duration > w.from);
        if (w.to <= line.start) slack += w.secs;
      }
      if (!split) {
        EXPECT_NEAR(found[0]->start + t0_, played_at(line.start), 0.3 + slack) << line.text;
      }
    }
    EXPECT_EQ(all.size(), matched.size()) << "something was heard twice or on the wrong side";
    for (std::size_t i = 1; i < matched.size(); ++i)
      EXPECT_LT(matched[i - 1]->start, matched[i]->start) << matched[i]->text;
  }

  // The wall-clock seconds at which the player reached `position` of the timeline.
  double played_at(double position) const {
    for (const auto& [seconds, wall] : played_)
      if (seconds >= position) return wall - (seconds - position);
    return played_.empty() ? 0.0 : played_.back().second;
  }

  // The stalls of the machine, seen by the player.
  std::vector<fakes::PlayerStall> machine_stalls() const { return fakes::player_stalls(played_); }

  // `wanted`, but for the lines a stall of the machine cut or came just before: those may be
  // lost, as the audio the server rendered in the stall's stead was never the line.
  std::vector<bool> clear_of_stalls(std::vector<bool> wanted) const {
    const auto stalls = machine_stalls();
    for (std::size_t i = 0; i < lines().size(); ++i)
      for (const auto& w : stalls)
        wanted[i] = wanted[i] && (lines()[i].start + lines()[i].duration <= w.from ||
                                  lines()[i].start >= w.to + 1.0);
    return wanted;
  }

  // Whether the test's own audio kept time: a stall of the player or the audio server is heard
  // as silence inside a line and everything after it late, which no program can undo.
  std::string playback_timing() const {
    std::string stalls;
    for (const auto& [at, by] : timing_.stalls)
      stalls += fmt::format(" {:.3f} s at {:.2f} s;", by, at);
    return fmt::format(
        "the meeting's playback: real-time priority {}, fell behind the clock by "
        "up to {:.3f} s (at {:.2f} s); stalls:{}",
        timing_.real_time ? "on" : "refused", timing_.worst_wait, timing_.wait_at,
        stalls.empty() ? " none" : stalls);
  }

  // The program's log, and a failure when it left none: a missing log is not each line missing.
  std::string logged() const {
    auto log = program_log(dir_);
    if (log.empty()) ADD_FAILURE() << "the program left no log under " << dir_;
    return log;
  }

  // Seconds on the timeline halfway through line `i`.
  double middle_of(std::size_t i) const { return lines()[i].start + lines()[i].duration / 2; }

  e2e::MeetingSession session_;
  std::unique_ptr<fakes::FakeSpeechServer>& speech_ = session_.speech;
  fakes::FakeService& service_ = session_.service;
  std::optional<e2e::Process>& program_ = session_.program;
  const fs::path& dir_ = session_.dir;
  std::atomic<bool> keep_playing_{true};
  std::size_t cues_run_ = 0;
  double t0_ = 0.0;  // wall-clock seconds when the meeting's first sample was played
  double played_until_ = 0.0;
  e2e::PlaybackTiming timing_;
  std::vector<std::pair<double, double>> played_;  // (timeline seconds, wall-clock seconds)
};

TEST_F(Meeting, EveryUtteranceIsSavedOnceOnItsOwnChannelAtItsTime) {
  play();
  const std::vector<bool> every(lines().size(), true);
  wait_answered(every);
  stop_from_page();
  expect_saved(every);

  // The page heard the capture start and stop, and levels in every second of the meeting.
  auto first = service_.wait_for("status-1", 0s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["isCapturing"], true);
  EXPECT_EQ((*first)["meetingId"], kMeetingId);
  auto levels = service_.wait_for("levels", 0s);
  ASSERT_TRUE(levels);
  std::set<long> seconds;
  for (const auto& s : *levels) seconds.insert(s.get<long>());
  const auto stalls = machine_stalls();
  for (long s = long(t0_) + 1; s < long(played_until_); ++s) {
    // A second the machine stood still through had nothing to show.
    const bool stalled = std::any_of(stalls.begin(), stalls.end(), [&](const auto& w) {
      return w.wall_from < double(s + 1) && w.wall_to > double(s);
    });
    EXPECT_TRUE(stalled || seconds.count(s)) << "no levels in second " << s - long(t0_);
  }
  bool stopped_status = false;
  for (int i = 2; auto s = service_.wait_for("status-" + std::to_string(i), 0s); ++i)
    stopped_status = stopped_status || (*s)["isCapturing"] == false;
  EXPECT_TRUE(stopped_status) << service_.reports().dump();
}

// A laptop speaker right beside its microphone: the far side's echo 150 ms late, only 8 dB down
// and unfiltered, and the near side talking over it twice.
class LoudEchoMeeting : public Meeting {
 protected:
  const e2e::Meeting& script() const override {
    static const e2e::Meeting meeting =
        e2e::make_meeting({.delay_secs = 0.15, .gain_db = -8.0, .low_pass_hz = 0.0});
    return meeting;
  }
};

// 48 kHz down to 16 kHz: a windowed-sinc low-pass at 7 kHz, then every third sample.
std::vector<float> to_16k(std::span<const float> x) {
  constexpr int kHalf = 32;
  std::vector<double> h(2 * kHalf + 1);
  for (int k = -kHalf; k <= kHalf; ++k) {
    const double fc = 7000.0 / double(e2e::kDeviceRate);
    const double sinc = k == 0 ? 2 * fc : std::sin(2 * M_PI * fc * k) / (M_PI * k);
    h[std::size_t(k + kHalf)] = sinc * (0.54 + 0.46 * std::cos(M_PI * k / kHalf));
  }
  std::vector<float> out(x.size() / 3);
  for (std::size_t n = 0; n < out.size(); ++n) {
    double acc = 0.0;
    for (int k = -kHalf; k <= kHalf; ++k) {
      const auto at = std::ptrdiff_t(3 * n) - k;
      if (at >= 0 && at < std::ptrdiff_t(x.size())) acc += h[std::size_t(k + kHalf)] * x[at];
    }
    out[n] = float(acc);
  }
  return out;
}

// The meeting as the echo measures of the echo tests take it, at 16 kHz: the near side, the
// echo as the microphone heard it, the double talk and one near line clear of the far side.
testing::MeetingFixture as_fixture(const e2e::Meeting& m) {
  testing::MeetingFixture f;
  std::vector<float> near48(m.mic.size(), 0.0f);
  for (std::size_t i = 0; i < m.lines.size(); ++i) {
    const auto& line = m.lines[i];
    if (line.side != e2e::Side::near) continue;
    const auto at = std::size_t(line.start * e2e::kDeviceRate + 0.5);
    for (std::size_t k = 0; k < line.samples.size() && at + k < near48.size(); ++k)
      near48[at + k] += line.samples[k];
    const testing::SampleSpan span{
        std::size_t(line.start * testing::kMeetingRate),
        std::size_t((line.start + line.duration) * testing::kMeetingRate)};
    if (e2e::meeting_lines()[i].over_previous) {
      f.double_talk.push_back(span);
    } else if (f.near_only.end == 0) {
      f.near_only = span;
    }
  }
  std::vector<float> echo48(m.mic.size());
  for (std::size_t i = 0; i < echo48.size(); ++i) echo48[i] = m.mic[i] - near48[i];
  f.near = to_16k(near48);
  f.echo = to_16k(echo48);
  f.mic = to_16k(m.mic);
  f.reference = to_16k(m.far);
  return f;
}

// What the speech server heard on channel 0 (the processed microphone) over the first
// connection, as floats.
std::vector<float> microphone_channel(const fakes::SpeechConnectionRecord& c) {
  std::vector<float> out;
  for (const auto& message : c.audio()) {
    for (std::size_t i = 0; i + 4 <= message.size(); i += 4) {
      std::int16_t v;
      std::memcpy(&v, message.data() + i, sizeof v);
      out.push_back(float(v) / 32768.0f);
    }
  }
  return out;
}

TEST_F(LoudEchoMeeting, NearSpeechOverALoudEchoIsSavedAndTheEchoIsNot) {
  play();
  const std::vector<bool> every(lines().size(), true);
  wait_answered(every);
  stop_from_page();
  expect_saved(every);

  // The echo removed from what was streamed, and the near side's loss in double talk.
  const auto connections = speech_->connections();
  ASSERT_EQ(connections.size(), 1u);
  const auto fixture = as_fixture(script());
  auto heard = microphone_channel(connections[0]);
  ASSERT_GT(heard.size(), fixture.near.size());
  const std::size_t lag =
      testing::best_lag(fixture.near, heard, heard.size() - fixture.near.size());
  const auto out = std::span<const float>(heard).subspan(lag);
  const double erle = testing::erle_db(fixture, out);
  const double loss = testing::near_speech_loss_db(fixture, out);
  std::cerr << fmt::format(
      "streamed microphone: ERLE {:.1f} dB, near-speech loss in double talk "
      "{:.1f} dB\n",
      erle, loss);
  RecordProperty("erle_db", std::to_string(erle));
  RecordProperty("near_loss_db", std::to_string(loss));
}

TEST_F(Meeting, SpeechConnectionDroppedMidUtteranceThenClosedWith1011) {
  // Each fault lasts until a fresh connection carries audio again (the client waits before it
  // connects again).
  std::vector<Window> faults;
  auto until_back = [this, &faults](double at, std::function<void()> fault) {
    return Cue{at, [this, &faults, at, fault] {
                 const auto before = speech_->connections().size();
                 fault();
                 speech_->wait(
                     [&](const auto& c) { return c.size() > before && !c.back().audio().empty(); },
                     30s);
                 faults.push_back({at, wall_seconds() - t0_});
               }};
  };
  play({until_back(middle_of(0), [this] { speech_->drop(); }),
        until_back(middle_of(7), [this] { speech_->close(1011, "internal server error"); })});
  ASSERT_EQ(faults.size(), 2u);
  SCOPED_TRACE(fmt::format("faults: {:.2f}-{:.2f}, {:.2f}-{:.2f}", faults[0].from, faults[0].to,
                           faults[1].from, faults[1].to));
  // What is said while the connection is down goes to the next one, at its time, and so does
  // what the lost connection took and never answered: every line, the cut ones too.
  const std::vector<bool> required(lines().size(), true);
  wait_answered(required);
  stop_from_page();
  expect_saved(required);
  EXPECT_EQ(speech_->connections().size(), 3u);
}

// The seconds of each "goes to the next connection" line of the program's log, in order.
std::vector<double> replayed_seconds(const std::string& log) {
  static constexpr std::string_view kReplayed =
      " s of audio the service had not answered goes to the next connection";
  std::vector<double> out;
  for (auto at = log.find(kReplayed); at != std::string::npos; at = log.find(kReplayed, at + 1)) {
    const auto from = log.find_last_of(' ', at - 1) + 1;
    out.push_back(std::strtod(log.c_str() + from, nullptr));
  }
  return out;
}

// The microphone's speech only, long enough for two speech connections in a row that stay mute.
class LongMeeting : public Meeting {
 protected:
  const e2e::Meeting& script() const override {
    static const e2e::Meeting meeting = e2e::make_meeting({}, e2e::long_meeting_lines());
    return meeting;
  }
};

// The connection streaming when the meeting begins and the next one take audio and answer
// nothing: each is left 30 s after its last answer, and all the audio neither answered goes to
// the connection after them, every line at its time: the first replay holds its 30 s, the second
// the first's and 30 s more.
TEST_F(LongMeeting, TwoMuteSpeechConnectionsInARowLoseNothing) {
  ASSERT_GT(script().seconds(), 75.0);
  play({{0.0, [this] {
           fakes::SpeechScript mute;
           mute.mute = true;
           speech_->script(mute);
           speech_->mute();
         }}});
  const std::vector<bool> every(lines().size(), true);
  wait_answered(every);
  stop_from_page();
  expect_saved(every);
  EXPECT_EQ(speech_->connections().size(), 3u);
  const auto log = logged();
  EXPECT_EQ(occurrences(log, "🔇 No response from transcription service for 30s - reconnecting"),
            2u);
  const auto replayed = replayed_seconds(log);
  ASSERT_EQ(replayed.size(), 2u);
  std::cerr << fmt::format("replayed: {:.1f} s, then {:.1f} s\n", replayed[0], replayed[1]);
  // What the capture had not yet handed on when the connection was left.
  constexpr double kInFlight = 0.5;
  EXPECT_GE(replayed[0], 30.0 - kInFlight);
  EXPECT_GE(replayed[1], replayed[0] + 30.0 - kInFlight);
  EXPECT_EQ(occurrences(log, "over the replay's bound"), 0u);
}

// The page stops the capture 1.5 s into the wait after a lost connection: one last connection
// takes what the lost one left unanswered and what came since, and every line said before the
// stop is saved once, at its time.
TEST_F(Meeting, StopDuringAReconnectionWaitSavesEveryLineSaidBeforeIt) {
  const double lost_at = middle_of(6), stop_at = lost_at + 1.5;
  play({{lost_at, [this] { speech_->drop(); }}, {stop_at, [this] {
                                                   session_.go = true;
                                                   keep_playing_ = false;
                                                 }}});
  std::vector<bool> said;
  for (const auto& line : lines()) said.push_back(line.start + line.duration <= stop_at);
  stop_from_page();
  expect_saved(said);
  EXPECT_EQ(speech_->connections().size(), 2u);
  const auto log = logged();
  EXPECT_EQ(occurrences(log, "s of audio the service had not answered goes to the next connection"),
            1u);
  EXPECT_EQ(occurrences(log, "🛑 Stop between connections: one last connection for"), 1u);
  EXPECT_EQ(
      occurrences(log, "✅ The audio the service had not answered was delivered before the stop"),
      1u);
  EXPECT_EQ(occurrences(log, "🛑 Stop signal received - not attempting connection"), 1u);
}

TEST_F(Meeting, TranscriptSavesFailTwiceThenTimeOutThenSucceed) {
  const std::string path = std::string(kSavePath).substr(std::string_view("/api").size());
  fakes::Reply failing, hanging;
  failing.status = 500;
  hanging.status = 201;
  hanging.delay = 30min;  // never answered within the client's time-out: held until the end
  service_.script_once("POST", path, failing);
  service_.script_once("POST", path, failing);
  service_.script_once("POST", path, hanging);
  play();
  const std::vector<bool> every(lines().size(), true);
  wait_answered(every);
  // The saves after the time-out go through before the capture stops.
  auto saves = [&] {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : service_.requests())
      if (is_transcript_save(r)) out.push_back(std::move(r));
    return out;
  };
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto all = saves();
    if (all.size() >= 4 && all.back().answered) break;
    service_.wait_for_requests(service_.requests().size() + 1, 1s);
  }
  const auto all = saves();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].answered, 500);
  EXPECT_EQ(all[1].answered, 500);
  EXPECT_FALSE(all[2].answered);
  stop_from_page();
  expect_saved(std::vector<bool>(lines().size(), true));
}

TEST_F(Meeting, MicrophoneModuleUnloadedForThreeSecondsAndLoadedAgain) {
  const double gone = middle_of(5);
  e2e::Playback how;
  how.mic_gap = e2e::Playback::Gap{gone, gone + 3.0};
  bool unloaded = false, loaded = false;
  how.take_mic_away = [&] {
    unloaded =
        e2e::run_tool({"pactl", "unload-module", "module-virtual-source"}, dir_ / "pactl") == 0;
  };
  how.bring_mic_back = [&] {
    loaded = !tool_output({"pactl", "load-module", "module-virtual-source", "source_name=vmic",
                           "master=silence", "uplink_sink=micfeed", "channels=1", "rate=48000",
                           "source_properties=device.description=VirtualMic"},
                          dir_)
                  .empty() &&
             e2e::run_tool({"pactl", "set-default-source", "vmic"}, dir_ / "pactl") == 0;
  };
  play({}, how);
  EXPECT_TRUE(unloaded);
  ASSERT_TRUE(loaded);
  const auto required = clear_of({{gone, gone + 3.0}});
  wait_answered(required);
  stop_from_page();
  expect_saved(required);
}

// The meeting on the services' one-clock devices, where the second output "spk2" is another
// channel of the device that plays "spk" and the microphone's feed, as on one sound card: a
// switch of output keeps the far side on the microphone's clock, so what is judged is the
// program across the switch, not two sinks' clocks apart.
class MeetingOnOneClock : public Meeting {
 protected:
  void SetUp() override {
    if (!std::getenv("KESTRUM_AUDIO_SERVER")) GTEST_SKIP() << "needs scripts/services";
    ASSERT_TRUE(e2e::restart_audio_server("one-clock"));
    one_clock_ = true;
    Meeting::SetUp();
  }
  void TearDown() override {
    Meeting::TearDown();
    // The later tests find the server as the services started it.
    program_.reset();
    if (one_clock_) {
      EXPECT_TRUE(e2e::restart_audio_server(""));
    }
  }

  bool one_clock_ = false;
};

// The default output switches to the second one in the middle of a far line, and the loopback
// follows. The far side's stream follows the default, so the server moves it in the step that
// announces the new default, as a desktop's switch of output does: what the program misses of
// the line is its own time to follow.
TEST_F(MeetingOnOneClock, DefaultOutputSwitchesToASecondSinkMidMeeting) {
  const double switch_at = middle_of(4);
  ASSERT_EQ(lines()[4].side, e2e::Side::far) << "the switch is to cut a far line";
  e2e::Playback how;
  how.one_clock = true;
  how.far_sinks = {{0.0, ""}};
  bool switched = false;
  play({{switch_at,
         [&] {
           switched = e2e::run_tool({"pactl", "set-default-sink", "spk2"}, dir_ / "pactl") == 0;
         }}},
       how);
  ASSERT_TRUE(switched);
  // The line played across the switch too: the system audio follows at once and keeps its time.
  const std::vector<bool> every(lines().size(), true);
  wait_answered(every);
  stop_from_page();
  expect_saved(every);
}

TEST_F(Meeting, SigtermMidMeetingSavesEveryFinalReceivedAndExitsWithinItsBounds) {
  // Every final the server sent before the signal, and how long the exit took.
  std::vector<bool> sent;
  std::optional<int> status;
  double exit_seconds = 0.0;
  const double signal_at = middle_of(6);
  play({{signal_at, [&] {
           const auto connections = speech_->connections();
           for (const auto& line : lines()) sent.push_back(recognised(connections, line));
           const auto signalled = std::chrono::steady_clock::now();
           program_->stop();
           keep_playing_ = false;
           status = program_->wait(60s);
           exit_seconds =
               std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
         }}});
  EXPECT_EQ(status, 0);
  // The capture stop, the log flush, the overlay's end and the tape's release are each bounded.
  EXPECT_LT(exit_seconds, 20.0);
  ASSERT_EQ(sent.size(), lines().size());
  EXPECT_GE(std::count(sent.begin(), sent.end(), true), 5) << "the signal came too early";
  expect_saved(sent);
}

}  // namespace
}  // namespace desktop
