#include "audio/manager/reference_pairing.h"

#include <algorithm>
#include <utility>

namespace desktop::audio::manager {

bool ReferencePairing::offer(PooledChunk s, Clock::time_point at) {
  reference_missing_ = false;
  bool dropped = false;
  if (size_ == kMaxWaitingSystemChunks) {
    (void)pop();
    ++dropped_;
    dropped = true;
  }
  const std::size_t slot = (head_ + size_) % slots_.size();
  slots_[slot].emplace(std::move(s));
  taken_at_[slot] = at;
  ++size_;
  return dropped;
}

std::optional<PooledChunk> ReferencePairing::pop() {
  if (size_ == 0) return std::nullopt;
  std::optional<PooledChunk> c = std::move(slots_[head_]);
  slots_[head_].reset();
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return c;
}

PairingEvent ReferencePairing::pair(PooledChunk m, bool expected, Clock::time_point now,
                                    Pair& out) {
  if (empty() && expected && !reference_missing_ && m.size() > 0) {
    // Its reference is late (the two streams run with independent phase, and a loaded machine
    // delivers them in bursts): wait for it.
    held_.emplace(std::move(m));
    deadline_ = now + kReferenceWait;
    return PairingEvent::Waiting;
  }
  out.mic.emplace(std::move(m));
  return take(now, out);
}

PairingEvent ReferencePairing::release(Clock::time_point now, Pair& out) {
  out.mic = std::move(held_);
  held_.reset();
  return take(now, out);
}

PairingEvent ReferencePairing::expire(Clock::time_point now, Pair& out) {
  out.mic = std::move(held_);
  held_.reset();
  reference_missing_ = true;
  return take(now, out);
}

// Oldest first keeps pairs together across jitter; but when some are left over after every
// pairing of a stretch, the reference runs ahead of the microphone (a faster device clock, a
// burst at the start) and the surplus would make every reference that much older than its echo:
// those oldest go.
PairingEvent ReferencePairing::take(Clock::time_point now, Pair& out) {
  out.reference = pop();
  fewest_left_ = std::min(fewest_left_, size_);
  bool trimmed = false;
  if (++trim_round_ >= kReferenceTrimRounds &&
      now - stretch_began_ >= kReferenceTrimRounds * kChunkPeriod) {
    for (; fewest_left_ > 0; --fewest_left_) {
      (void)pop();
      ++dropped_;
      trimmed = true;
    }
    trim_round_ = 0;
    fewest_left_ = kMaxWaitingSystemChunks;
    stretch_began_ = now;
  }
  if (trimmed) return PairingEvent::SurplusTrimmed;
  return out.reference ? PairingEvent::Taken : PairingEvent::None;
}

}  // namespace desktop::audio::manager
