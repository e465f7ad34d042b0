#include "audio/manager/gap_keeper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "audio/recording_bus.h"
#include "fakes/log_capture.h"

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;
using Clock = runtime::Clock;

// Plays a script on one keeper, driven as the processor drives it, and writes what went out, one
// word a step or outlet call:
//   S a system chunk comes, s one is queued unread, M a microphone chunk comes (paired with the
//   oldest waiting reference), q one is queued unread, R the microphone is restarted, T the tick,
//   C the system queue closes, c it closes unread, + a period passes, ~ five seconds and a period
//   pass;
// words: m3 the microphone chunk with system chunk 3 (m- with none), a3 system chunk 3 beside
//   silence, f256 256 ms of silence, k2000 2000 ms told as skipped, x a chunk left out,
//   E the canceller renewed, and the lane's events * (first frames), ! (stalled), ^ (recovered).
struct Script : GapKeeper::Outlet {
  runtime::VirtualClock clock;
  Clock::time_point start = clock.now();
  ChunkQueue mic_q = make_chunk_queue(256, 1024);
  ChunkQueue sys_q = make_chunk_queue(256, 1024);
  ReferencePairing pairing{start};
  testing::RecordingBus events;
  std::uint64_t round = 0;
  GapKeeper keeper{clock, mic_q.rx, sys_q.rx, pairing, *this, events, round, start};
  bool echo = true, transcriber = true, refuse = false, stopped = false;
  int system = 0;
  std::size_t told = 0;     // bus events already written
  std::size_t silence = 0;  // frames of silence not yet written
  std::string out;

  void system_alone(const PooledChunk& s) override {
    tell_events();
    word((keeper.carry(s.size(), false) ? "a" : "x") + number(s));
  }
  bool echo_active() override { return echo; }
  void renew_echo() override {
    tell_events();
    word("E");
  }
  bool sending() override { return transcriber; }
  bool capture_stopped() override { return stopped; }
  bool send_silence(std::size_t frames) override {
    tell_events();
    silence += frames;  // the chunks of one fill are one word
    return !refuse;
  }
  void skip(std::uint64_t samples) override {
    tell_events();
    word("k" + std::to_string(samples / 2 * 1000 / kTargetSampleRate));
  }

  static std::string number(const PooledChunk& c) {
    return std::to_string(std::lround(c.samples()[0]));
  }
  void word(const std::string& w) {
    if (silence > 0)
      out += " f" + std::to_string(std::exchange(silence, 0) * 1000 / kTargetSampleRate);
    out += " " + w;
  }
  void tell_events() {
    const auto all = events.events();
    for (; told < all.size(); ++told) {
      if (std::holds_alternative<records::MicrophoneFramesStarted>(all[told])) word("*");
      if (std::holds_alternative<records::MicrophoneStreamStalled>(all[told])) word("!");
      if (std::holds_alternative<records::MicrophoneStreamRecovered>(all[told])) word("^");
    }
  }
  PooledChunk chunk(ChunkQueue& q, float v) {
    EXPECT_TRUE(q.tx->try_send(AudioChunk(1024, v)).ok());
    return *q.rx.try_recv();
  }
  void mic(PooledChunk m) {
    keeper.mic(clock.now());
    tell_events();
    ReferencePairing::Pair p;
    (void)pairing.pair(std::move(m), false, clock.now(), p);
    if (!keeper.carry(p.mic->size(), true)) {
      word("x");
    } else {
      word("m" + (p.reference ? number(*p.reference) : std::string("-")));
    }
  }
  void late(std::optional<PooledChunk> m) {
    if (m) mic(std::move(*m));
  }

  std::string play(const std::string& steps) {
    for (const char c : steps) {
      switch (c) {
        case 'S':
          late(keeper.sys(chunk(sys_q, float(++system))));
          break;
        case 's':
          EXPECT_TRUE(sys_q.tx->try_send(AudioChunk(1024, float(++system))).ok());
          break;
        case 'M':
          mic(chunk(mic_q, 0.5f));
          break;
        case 'q':
          EXPECT_TRUE(mic_q.tx->try_send(AudioChunk(1024, 0.5f)).ok());
          break;
        case 'R':
          late(keeper.restart());
          break;
        case 'T':
          keeper.tick(clock.now());
          break;
        case 'C':
          sys_q.tx.reset();
          late(keeper.sys(std::nullopt));
          break;
        case 'c':
          sys_q.tx.reset();
          break;
        case '+':
          clock.advance(kChunkPeriod);
          break;
        case '~':
          clock.advance(kStallAfter + kChunkPeriod);
          break;
      }
      tell_events();
      ++round;
    }
    if (silence > 0) word("");
    return out.empty() ? out : out.substr(1, out.find_last_not_of(' '));
  }
};

std::string times(int n, const std::string& s) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(GapKeeper, KeepsTheLanesOnTheCapturesTimeAcrossStallsAndRestarts) {
  struct Case {
    const char* name;
    std::string steps;
    std::string out;
    MicLane lane = MicLane::Flowing;
  };
  const std::string steady = times(3, "SM+");
  const Case cases[] = {
      {"steady flow: each microphone chunk with the reference of its period", steady, "* m1 m2 m3"},
      {"a late microphone chunk takes its reference when it comes", "S+SMM+", "* m1 m2"},
      {"a stall is told once, its system audio goes beside silence; the microphone back renews "
       "the canceller and the rest of the gap is silence, capped, then skipped time",
       steady + "~TTS+S+SM+", "* m1 m2 m3 ! a4 a5 a6 E ^ f3000 k2000 m-"},
      {"still stalled", steady + "~TS+", "* m1 m2 m3 ! a4", MicLane::Stalled},
      {"a restart with the microphone away: the system audio of its gap beside silence, and the "
       "microphone back in step",
       steady + "RS+S+S+S+SM+SM+", "* m1 m2 m3 a4 a5 a6 a7 E m8 m9"},
      {"a restart whose microphone chunks are already queued: they are only late",
       steady + "RS+qqS", "* m1 m2 m3 m4", MicLane::Restarting},
      {"a restart that loses nothing keeps the canceller", steady + "RSM+SM+", "* m1 m2 m3 m4 m5",
       MicLane::Restarting},
      {"a restart during a stall ends the stall too", steady + "~TRS+S+SM+",
       "* m1 m2 m3 ! a4 a5 a6 E ^ E f3000 k2000 m-"},
      {"the server restarted: both lanes gone, the silence before the system audio that comes "
       "back first",
       steady + "R" + times(16, "+") + "S+S+SM+", "* m1 m2 m3 f1024 a4 a5 E m6"},
      {"a hole in both lanes while the microphone is away: its silence before the system audio "
       "after it",
       steady + "RS+S+S+S+" + times(6, "+") + "SM+SM+", "* m1 m2 m3 a4 a5 a6 f384 a7 E m8 m9"},
      {"a freeze with no system audio", steady + "~TM+", "* m1 m2 m3 ! E ^ f3000 k2064 m-"},
      {"the gap's own audio after its silence is left out once the stream would run ahead",
       steady + "~TM" + times(6, "M"), "* m1 m2 m3 ! E ^ f3000 k2064 m- m- m- x x x x"},
      {"a freeze the microphone catches up on in full is no gap",
       steady + "~T" + times(80, "q") + "M", "* m1 m2 m3 ! E ^ m-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    EXPECT_EQ(s.play(c.steps), c.out);
    EXPECT_EQ(s.keeper.lane(), c.lane);
  }
}

TEST(GapKeeper, TheLinesOfTheLanes) {
  struct Case {
    const char* name;
    std::string steps;
    bool echo;
    std::string line;
    log::Level level;
  };
  const std::string steady = "SM+SM+SM+";
  const Case cases[] = {
      {"a stall", steady + "~T", true,
       "⚠️ MICROPHONE STREAM STALLED: No audio callbacks for 5s", log::Level::Warn},
      {"the recovery, canceller active", steady + "~TM", true,
       "✅ Microphone stream recovered after stall, resetting echo canceller", log::Level::Info},
      {"the recovery, canceller bypassed", steady + "~TM", false,
       "✅ Microphone stream recovered after stall (echo canceller bypassed)", log::Level::Info},
      {"back from a restart", steady + "R+S+S+S+M", true,
       "✅ Microphone back after its restart, resetting echo canceller", log::Level::Info},
      {"away in a restart", steady + "R+S+S+", true,
       "🎤 Microphone away for a restart after 128ms of silence from it: the system audio keeps "
       "the stream's time",
       log::Level::Info},
      {"the gap's silence", steady + "~TM", true,
       "⏱️ Stream 5064 ms behind the capture's time after the gap: silence fills it",
       log::Level::Info},
      {"the gap's late audio, once no more of it can come", steady + "~TMMMMMMM~~~M", true,
       "⏱️ 256 ms of the gap's audio came after its silence: left out, so the stream keeps the "
       "capture's time",
       log::Level::Info},
      {"the system queue closed", steady + "C", true,
       "❌ System audio channel closed at loop 9 - continuing with microphone only, no AEC "
       "reference",
       log::Level::Error},
      {"the system queue closed while stalled", steady + "~TC", true,
       "❌ System audio channel closed at loop 11 while the mic lane was stalled",
       log::Level::Error},
      {"the system queue found closed by a microphone chunk", steady + "scM", true,
       "❌ System audio channel closed at loop 11 - continuing", log::Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::LogCapture logs{log::Level::Debug};
    Script s;
    s.echo = c.echo;
    (void)s.play(c.steps);
    EXPECT_EQ(logs.count(c.line, c.level), 1u);
  }
}

// A stop drops both queues' senders, in either order: the system queue closing first is then the
// session's ordinary end, told as such.
TEST(GapKeeper, TheSystemQueueClosedByAStopIsNoError) {
  for (const std::string steps : {"SM+SM+SM+C", "SM+SM+SM+~TC", "SM+SM+SM+scM"}) {
    SCOPED_TRACE(steps);
    fakes::LogCapture logs{log::Level::Debug};
    Script s;
    s.stopped = true;
    (void)s.play(steps);
    EXPECT_EQ(logs.count("❌ System audio channel closed at loop ", log::Level::Info), 1u);
    EXPECT_EQ(logs.count("❌ System audio channel closed at loop ", log::Level::Error), 0u);
    EXPECT_TRUE(s.keeper.system_closed());
  }
}

// A stall is more than kStallAfter without a microphone chunk, told at the tick after it.
TEST(GapKeeper, FiveSecondsExactlyIsNoStall) {
  Script s;
  (void)s.play("M");
  s.clock.advance(kStallAfter);
  s.keeper.tick(s.clock.now());
  EXPECT_EQ(s.keeper.lane(), MicLane::Flowing);
  s.clock.advance(1ms);
  s.keeper.tick(s.clock.now());
  EXPECT_EQ(s.keeper.lane(), MicLane::Stalled);
  EXPECT_EQ(s.events.count<records::MicrophoneStreamStalled>(), 1u);
}

// Once the system queue is closed it is not read again, and the stream goes on with the
// microphone alone; a refused silence is not followed by its skip.
TEST(GapKeeper, AClosedSystemQueueAndARefusedFill) {
  Script closed;
  EXPECT_EQ(closed.play("SM+C+M+M"), "* m1 m- m-");
  EXPECT_TRUE(closed.keeper.system_closed());

  Script refused;
  refused.refuse = true;
  EXPECT_EQ(refused.play("SM+SM+~TM"), "* m1 m2 ! E ^ f64 m-");
}

// More system chunks waiting than a microphone short of a stall owes: the oldest go, told at
// most once in 30 s with the count so far.
TEST(GapKeeper, AnOverflowOfWaitingReferencesIsWarnedThrottled) {
  fakes::LogCapture logs{log::Level::Debug};
  Script s;
  (void)s.play(times(int(kMaxWaitingSystemChunks) + 2, "S"));
  EXPECT_EQ(s.pairing.size(), kMaxWaitingSystemChunks);
  EXPECT_EQ(logs.count("more than 80 chunks waiting for the microphone, the oldest dropped (1 "
                       "dropped so far)",
                       log::Level::Warn),
            1u);
  EXPECT_EQ(logs.count("chunks waiting for the microphone"), 1u);
  s.clock.advance(30s);
  (void)s.play("S");
  EXPECT_TRUE(logs.contains("(3 dropped so far)"));
  logs.clear();
  s.keeper.log_summary();
  EXPECT_TRUE(
      logs.contains("System audio: 3 chunks dropped to keep the reference in step with "
                    "the microphone",
                    log::Level::Debug));
}

}  // namespace
}  // namespace desktop::audio::manager
