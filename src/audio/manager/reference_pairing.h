// The pairing of each microphone chunk with the system chunk of its period, the echo canceller's
// reference. System chunks wait in a ring for their microphone chunk; a microphone chunk whose
// reference is late is held for a while; a reference that runs ahead is trimmed. Each call
// answers what it did, and the processor decides what follows.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/chunk_queue.h"
#include "audio/manager/capture_timeline.h"
#include "runtime/clock.h"

namespace desktop::audio::manager {

// How long a microphone chunk waits for a late reference. On a loaded machine the system lane comes
// late by several periods at times; a chunk sent without its reference would put every later one a
// period behind. Once one went without, the next ones wait no more until system audio comes again.
inline constexpr auto kReferenceWait = 8 * kChunkPeriod;
inline constexpr auto kStallAfter = std::chrono::seconds(5);
// System chunks kept for microphone chunks still to come: a loaded machine delivers both lanes in
// bursts, and a microphone late by anything short of a stall still meets the reference of its own
// period.
inline constexpr std::size_t kMaxWaitingSystemChunks = 80;
static_assert(kMaxWaitingSystemChunks * kChunkPeriod > kStallAfter);
// Microphone chunks, spanning at least as many periods of time, over which a system chunk left
// waiting after every pairing is a surplus. The time keeps a backlog the microphone is still
// catching up on (its chunks handled back to back) from passing for one.
inline constexpr std::uint32_t kReferenceTrimRounds = 32;

// What a pairing call did.
enum class PairingEvent : std::uint8_t {
  Taken,           // the microphone chunk has its reference
  None,            // it goes without one
  Waiting,         // it is held for its late reference
  SurplusTrimmed,  // it has its reference, or none, and a surplus of older ones was dropped
};

class ReferencePairing {
 public:
  using Clock = runtime::Clock;
  explicit ReferencePairing(Clock::time_point start) : stretch_began_(start) {}

  // A microphone chunk with the reference it goes with, when it has one.
  struct Pair {
    std::optional<PooledChunk> mic;
    std::optional<PooledChunk> reference;
  };

  // A system chunk taken in at `at` waits for its microphone chunk. The ring holds more than a
  // microphone late short of a stall owes; past it the oldest goes, so a reference device that
  // runs away cannot hold the microphone back for ever: answers whether one went.
  bool offer(PooledChunk s, Clock::time_point at);
  // System audio came again: a microphone chunk may wait for its reference once more.
  void reference_back() { reference_missing_ = false; }
  // A microphone chunk at `now`. With no reference waiting while `expected` (system audio
  // arrives and its queue is open) and none went without meanwhile, a non-empty chunk is held
  // until `deadline()`: Waiting. Otherwise `out` holds it with its reference.
  PairingEvent pair(PooledChunk m, bool expected, Clock::time_point now, Pair& out);
  // The held chunk goes with what waits now (a system chunk came, or its queue closed).
  PairingEvent release(Clock::time_point now, Pair& out);
  // The held chunk's wait ran out: it goes with none, and the next ones do not wait.
  PairingEvent expire(Clock::time_point now, Pair& out);
  bool holding() const { return held_.has_value(); }
  Clock::time_point deadline() const { return deadline_; }

  // The waiting references themselves, for a lane that keeps the time without the microphone.
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // When the oldest waiting chunk was taken in; only when not empty.
  Clock::time_point oldest_at() const { return taken_at_[head_]; }
  std::optional<PooledChunk> pop();
  // System chunks dropped so far: overflows and trimmed surpluses.
  std::uint64_t dropped() const { return dropped_; }

 private:
  PairingEvent take(Clock::time_point now, Pair& out);

  // A fixed ring, oldest first, each with the time it was taken in: a round never allocates.
  std::array<std::optional<PooledChunk>, kMaxWaitingSystemChunks> slots_;
  std::array<Clock::time_point, kMaxWaitingSystemChunks> taken_at_{};
  std::size_t head_ = 0, size_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint32_t trim_round_ = 0;
  std::size_t fewest_left_ = kMaxWaitingSystemChunks;
  Clock::time_point stretch_began_;
  std::optional<PooledChunk> held_;
  Clock::time_point deadline_{};
  bool reference_missing_ = false;
};

}  // namespace desktop::audio::manager
