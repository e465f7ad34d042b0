#include "audio/manager/reference_pairing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;
using Clock = runtime::Clock;

// Plays a script on one pairing and answers what each step did, one letter a step:
//   S a system chunk comes (s: and the ring overflowed), M a microphone chunk while system audio
//   is expected, m one while it is not, 0 an empty microphone chunk, R the held chunk is released
//   by a system chunk, D the held chunk's wait runs out, + a period passes;
// a microphone step answers T (taken, then the system chunk's number), N (none), W (held) or
// X (a surplus trimmed, then the number or -).
struct Script {
  ChunkQueue queue = make_chunk_queue(128, 1024);
  Clock::time_point now{};
  ReferencePairing pairing{now};
  int system = 0;

  PooledChunk chunk(float v, std::size_t n = 1024) {
    EXPECT_TRUE(queue.tx->try_send(AudioChunk(n, v)).ok());
    return *queue.rx.try_recv();
  }
  static std::string said(PairingEvent e, const ReferencePairing::Pair& p) {
    const std::string ref =
        p.reference ? std::to_string(std::lround(p.reference->samples()[0])) : "-";
    switch (e) {
      case PairingEvent::Taken:
        return "T" + ref;
      case PairingEvent::None:
        return "N";
      case PairingEvent::Waiting:
        return "W";
      case PairingEvent::SurplusTrimmed:
        return "X" + ref;
    }
    return "?";
  }
  std::string play(const std::string& steps) {
    std::string out;
    for (const char c : steps) {
      ReferencePairing::Pair p;
      switch (c) {
        case 'S':
          out += pairing.offer(chunk(float(++system)), now) ? "s" : "";
          break;
        case 'M':
        case 'm':
        case '0': {
          const auto e = pairing.pair(chunk(0.5f, c == '0' ? 0 : 1024), c != 'm', now, p);
          out += said(e, p) + " ";
          break;
        }
        case 'R':
          pairing.offer(chunk(float(++system)), now);
          out += said(pairing.release(now, p), p) + " ";
          break;
        case 'D':
          now += kReferenceWait;
          out += said(pairing.expire(now, p), p) + " ";
          break;
        case '+':
          now += kChunkPeriod;
          break;
      }
    }
    return out;
  }
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// "T1 T2 ..." for the references taken from `first` to `last`.
std::string taken(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += "T" + std::to_string(i) + " ";
  return out;
}

TEST(ReferencePairing, EachMicrophoneChunkMeetsTheReferenceOfItsPeriod) {
  struct Case {
    const char* name;
    std::string steps, said;
  };
  const Case cases[] = {
      {"a waiting reference is taken, oldest first", "SS+M+M", "T1 T2 "},
      {"nothing expected: the chunk goes without", "m+m", "N N "},
      {"a late reference is waited for", "M+R", "W T1 "},
      {"a wait that runs out: the next chunks do not wait until system audio comes again",
       "MD+M+SM", "W N N T1 "},
      {"an empty chunk is never held", "0", "N "},
      {"a surplus left after every pairing of a stretch is trimmed", "SS" + repeat("S+M", 32),
       taken(1, 31) + "X32 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    EXPECT_EQ(script.play(c.steps), c.said);
  }
}

TEST(ReferencePairing, ABacklogCaughtUpOnBackToBackIsNoSurplus) {
  Script script;
  const std::string said = script.play(repeat("S", 40) + repeat("M", 40));
  EXPECT_EQ(said.find('X'), std::string::npos) << said;
  EXPECT_EQ(script.pairing.dropped(), 0u);
}

TEST(ReferencePairing, ARunawayReferenceDropsTheOldestPastTheRing) {
  Script script;
  const std::string said = script.play(repeat("S", int(kMaxWaitingSystemChunks) + 2) + "M");
  EXPECT_EQ(said, "ssT3 ");
  EXPECT_EQ(script.pairing.dropped(), 2u);
  EXPECT_EQ(script.pairing.size(), kMaxWaitingSystemChunks - 1);
}

}  // namespace
}  // namespace desktop::audio::manager
