// The meeting through the real program while the test audio server misbehaves: frozen for 10 s
// (SIGSTOP, then SIGCONT), and stopped and started again. The player waits out the fault, so the
// meeting's later lines are played later than the script says; each saved line must carry the
// wall-clock time at which it was really played, whatever the capture lost meanwhile. The server
// runs its devices on one clock here, as one sound card would: a fault stops and resumes the far
// side and the microphone together.
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/meeting_script.h"
#include "e2e/meeting_session.h"
#include "e2e/program.h"
#include "fakes/fake_service.h"
#include "fakes/fake_speech_server.h"
#include "fakes/player_stalls.h"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

pid_t server_pid() {
  std::ifstream in(env("KESTRUM_AUDIO_SERVER_PIDFILE"));
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A stretch of the meeting's timeline the fault cut: where the player was when it began and where
// it went on once the fault was over.
struct Cut {
  double from = 0.0, to = 0.0;
};

// How long after a fault the player may still stand still on its account: the server's catch-up
// and the second it is waited out.
constexpr double kWaitAfterFault = 2.5;

// A stretch where the player stood still: from and to on the timeline, and on the wall clock.
using Pause = fakes::PlayerStall;

class AudioServerFaults : public ::testing::Test {
 protected:
  static const e2e::Meeting& script() {
    static const e2e::Meeting meeting = e2e::make_meeting();
    return meeting;
  }
  static const std::vector<e2e::Spoken>& lines() { return script().lines; }
  // Seconds on the timeline between line `i` and the next, when what the program still held of
  // line `i` has reached the speech server.
  static double after(std::size_t i) { return lines()[i].start + lines()[i].duration + 0.4; }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
    if (env("KESTRUM_AUDIO_SERVER").empty()) GTEST_SKIP() << "needs scripts/services";
    if (!script().ok()) GTEST_SKIP() << "espeak-ng or sox is not installed";
    ASSERT_TRUE(e2e::restart_audio_server("one-clock"));
    one_clock_ = true;
    const auto name = std::string("kestrum-e2e-server-faults-") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
    const auto failed = session_.start(script(), name);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    session_.keep_dir = HasFailure();
    if (HasFailure()) std::cerr << "the program's state is in " << session_.dir << "\n";
    // The later tests find the server as the services started it.
    session_.program.reset();
    if (one_clock_) {
      EXPECT_TRUE(e2e::restart_audio_server(""));
    }
  }

  // Plays the whole meeting, noting when each place of the timeline was played; `fault` runs on a
  // thread of its own once the player reached `at` (nothing when it is empty).
  void play(double at, const std::function<void()>& fault, const e2e::Playback& how = {}) {
    std::optional<std::thread> faulting;
    const bool played = e2e::play_meeting(
        script(),
        [&](double seconds) {
          std::lock_guard lock(mu_);
          if (!played_.empty() && seconds < played_.back().first) seconds = played_.back().first;
          played_.emplace_back(seconds, wall_seconds());
          if (fault && !faulting && seconds >= at) faulting.emplace(fault);
          return true;
        },
        how);
    {
      // Its end, once drained: a stall in the last audio the streams held shows too.
      std::lock_guard lock(mu_);
      const double end = double(script().mic.size()) / e2e::kDeviceRate;
      if (played && !played_.empty() && end > played_.back().first)
        played_.emplace_back(end, wall_seconds());
    }
    if (faulting) faulting->join();
    EXPECT_TRUE(played);
    EXPECT_TRUE(faulting || !fault) << "the meeting ended before the fault was staged";
  }

  // The wall-clock seconds at which the player reached `position` of the timeline.
  double played_at(double position) const {
    std::lock_guard lock(mu_);
    for (const auto& [seconds, wall] : played_)
      if (seconds >= position) return wall - (seconds - position);
    return played_.empty() ? 0.0 : played_.back().second;
  }

  // Where on the timeline the player is now.
  double position() const {
    std::lock_guard lock(mu_);
    return played_.empty() ? 0.0 : played_.back().first;
  }

  // Where the wall clock ran a quarter of a second ahead of the player, merged when they follow
  // each other within a second: the staged fault, and any stall of the machine itself (a busy
  // machine was seen to stop the player, the audio server and the program together for up to
  // 1.6 s).
  std::vector<Pause> pauses() const {
    std::lock_guard lock(mu_);
    return fakes::player_stalls(played_);
  }

  // The pauses of the machine: all but the one the fault made, which began within `fault`.
  std::vector<Pause> machine_stalls(const Cut& fault) const {
    std::vector<Pause> out;
    for (const auto& p : pauses())
      if (p.wall_to < fault.from || p.wall_from > fault.to) out.push_back(p);
    return out;
  }

  // The pause the fault made: the one that overlaps its wall-clock stretch `fault`.
  Cut fault_cut(const Cut& fault) const {
    for (const auto& p : pauses())
      if (p.wall_to >= fault.from && p.wall_from <= fault.to) return {p.from, p.to};
    return {};
  }

  void wait_answered(const std::vector<bool>& wanted) {
    session_.speech->wait(
        [&](const auto& connections) {
          for (std::size_t i = 0; i < lines().size(); ++i) {
            if (!wanted[i]) continue;
            bool found = false;
            for (const auto& c : connections)
              for (const auto& r : c.recognised)
                found = found || (r.transcript == lines()[i].text &&
                                  r.channel == e2e::channel_of(lines()[i]));
            if (!found) return false;
          }
          return true;
        },
        20s);
  }

  // The lines said before the cut, and those begun two seconds after it: every one saved once. The
  // lines in between may be lost. Every saved line that the cut did not split is at the time it
  // was played, and nothing else is saved. `fault` is when the fault began and ended on the wall
  // clock, with the player's wait after it.
  //
  // A stall of the machine cuts what was playing too, and what the audio server rendered of the
  // time it missed (audio or silence) no player can tell: a line it split may be lost, one after
  // it may be early or late by up to the stall's length.
  void expect_saved_at_their_times(const Cut& c, const Cut& fault) {
    const auto stalls = machine_stalls(fault);
    const auto clear_of = [](const e2e::Spoken& line, double from, double to, double after) {
      return line.start + line.duration <= from || line.start >= to + after;
    };
    // The player's reading of where it is can be that much off after a stall, so a line that
    // ends just before the cut may have been cut with it.
    double before_cut = 0.0;
    for (const auto& p : stalls)
      if (p.to <= c.from) before_cut += p.wall_to - p.wall_from;
    // The microphone back from the fault meets a canceller that starts afresh, and one that has
    // not yet learnt the echo path takes much of the near voice with the echo (the program logs
    // "AEC heavy suppression" then): a near line said over the far side in its first seconds
    // may be lost.
    constexpr double kRelearning = 10.0;
    std::vector<bool> required;
    for (std::size_t i = 0; i < lines().size(); ++i) {
      const auto& line = lines()[i];
      bool clear = clear_of(line, c.from - before_cut, c.to, 2.0);
      for (const auto& p : stalls) clear = clear && clear_of(line, p.from, p.to, 1.0);
      const bool double_talk =
          line.side == e2e::Side::near && e2e::meeting_lines()[i].over_previous;
      clear = clear && !(double_talk && line.start >= c.to && line.start < c.to + kRelearning);
      required.push_back(clear);
    }
    wait_answered(required);
    const auto failed = session_.stop_from_page();
    EXPECT_TRUE(failed.empty()) << failed;

    const auto saved = e2e::stored_segments(session_.service);
    const double t0 = played_at(0.0);
    std::string stalled;
    for (const auto& p : stalls)
      stalled += fmt::format(" {:.2f} s at {:.2f}-{:.2f};", p.wall_to - p.wall_from, p.from, p.to);
    SCOPED_TRACE(fmt::format(
        "cut {:.2f}-{:.2f}; the machine stalled:{}\nsaved, seconds after the first sample:\n{}",
        c.from, c.to, stalled.empty() ? " never" : stalled, e2e::describe(e2e::heard(saved, t0))));
    std::size_t matched = 0;
    for (std::size_t i = 0; i < lines().size(); ++i) {
      const auto& line = lines()[i];
      std::vector<double> starts;
      for (const auto& h : e2e::heard(saved, 0.0))
        if (h.text == line.text && h.channel == e2e::channel_of(line)) starts.push_back(h.start);
      if (required[i]) {
        EXPECT_EQ(starts.size(), 1u) << line.text;
      } else {
        EXPECT_LE(starts.size(), 1u) << line.text;
      }
      matched += starts.size();
      // The audio of the cut itself was played at no time: what the streams held when the
      // fault came is rendered in the server's catch-up or lost with the streams.
      bool split = !clear_of(line, c.from, c.to, 0.0);
      double slack = 0.0;
      for (const auto& p : stalls) {
        split = split || !clear_of(line, p.from, p.to, 0.0);
        if (p.to <= line.start) slack += p.wall_to - p.wall_from;
      }
      if (starts.empty() || split) continue;
      std::cerr << fmt::format("{:6.2f} s early: {}\n", played_at(line.start) - starts[0],
                               line.text);
      EXPECT_NEAR(starts[0] - t0, played_at(line.start) - t0, 0.3 + slack)
          << line.text << " (scripted at " << line.start << " s)";
    }
    EXPECT_EQ(matched, saved.size()) << "something was heard twice or on the wrong side";
  }

  e2e::MeetingSession session_;
  bool one_clock_ = false;
  mutable std::mutex mu_;
  std::vector<std::pair<double, double>> played_;  // (timeline seconds, wall-clock seconds)
};

TEST_F(AudioServerFaults, LinesAfterATenSecondFreezeKeepTheirTimes) {
  const pid_t pid = server_pid();
  ASSERT_GT(pid, 0);
  bool frozen = false;
  e2e::Playback how;
  how.one_clock = true;
  Cut fault;
  const auto freeze = [&] {
    fault.from = wall_seconds();
    frozen = ::kill(pid, SIGSTOP) == 0;
    // The fault itself: the server stays stopped for its whole length.
    std::this_thread::sleep_for(10s);
    if (frozen) ::kill(pid, SIGCONT);
    fault.to = wall_seconds() + kWaitAfterFault;
  };
  play(after(5), freeze, how);
  ASSERT_TRUE(frozen);
  expect_saved_at_their_times(fault_cut(fault), fault);
}

TEST_F(AudioServerFaults, LinesAfterAServerRestartKeepTheirTimes) {
  e2e::Playback how;
  how.one_clock = true;
  how.server_restart_at = after(5);
  bool restarted = false;
  // The timeline stops where the listener was, however quickly the server comes back: a quiet
  // machine restarts it in less than the pause that would tell.
  Cut at, fault;
  how.restart_server = [&] {
    at.from = at.to = position();
    fault.from = wall_seconds();
    restarted = e2e::restart_audio_server("one-clock");
    fault.to = wall_seconds() + kWaitAfterFault;
  };
  play(0.0, {}, how);
  ASSERT_TRUE(restarted);
  expect_saved_at_their_times(at, fault);
}

}  // namespace
}  // namespace desktop
