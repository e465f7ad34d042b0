#include "audio/chunk_queue.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/wakeup.h"

namespace desktop::audio {
namespace detail {
namespace {

// Bounded multi-producer multi-consumer ring of slot numbers (D. Vyukov's design): lock-free,
// no allocation after construction.
class SlotRing {
 public:
  explicit SlotRing(std::size_t capacity)
      : cells_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(cells_.size() - 1) {
    for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].seq.store(i);
  }

  bool push(std::uint32_t value) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto dif = std::intptr_t(seq) - std::intptr_t(pos);
      if (dif == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = value;
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Whether pop() would find a value; meaningful to the only consumer.
  bool has_value() const {
    const std::size_t pos = head_.load(std::memory_order_relaxed);
    return cells_[pos & mask_].seq.load(std::memory_order_acquire) == pos + 1;
  }

  // How many values wait; a push or pop under way may or may not be counted.
  std::size_t size() const {
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    return tail > head ? tail - head : 0;
  }

  std::optional<std::uint32_t> pop() {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto dif = std::intptr_t(seq) - std::intptr_t(pos + 1);
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          const std::uint32_t value = cell.value;
          cell.seq.store(pos + mask_ + 1, std::memory_order_release);
          return value;
        }
      } else if (dif < 0) {
        return std::nullopt;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    std::uint32_t value = 0;
  };
  std::vector<Cell> cells_;
  std::size_t mask_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace

// Notices are rare (a few per stream); more waiting at once than this are dropped.
constexpr std::size_t kNoticeSlots = 16;

struct ChunkQueueState {
  ChunkQueueState(std::size_t pool, std::size_t max_frames)
      : buffers(std::max<std::size_t>(pool, 1), std::vector<float>(max_frames)),
        lengths(buffers.size(), 0),
        free(buffers.size()),
        ready(buffers.size()),
        notices(kNoticeSlots),
        free_notices(kNoticeSlots),
        ready_notices(kNoticeSlots) {
    for (std::uint32_t i = 0; i < buffers.size(); ++i) free.push(i);
    for (std::uint32_t i = 0; i < notices.size(); ++i) free_notices.push(i);
  }

  std::vector<std::vector<float>> buffers;
  std::vector<std::size_t> lengths;
  SlotRing free, ready;
  std::vector<ChunkNotice> notices;
  SlotRing free_notices, ready_notices;
  Wakeup wakeup;
  // The consumer's own wakeup, when it asked: read by producers without a lock, so it is set
  // once and owned here, never replaced or freed while a producer may still ring it.
  std::shared_ptr<const Wakeup> ring_owner;
  std::atomic<const Wakeup*> ring{nullptr};
  static_assert(std::atomic<const Wakeup*>::is_always_lock_free);
  std::atomic<bool> ring_chunks{true};
  std::atomic<bool> senders_gone{false};
  std::atomic<bool> receiver_gone{false};
  std::atomic<std::uint64_t> overflows{0};

  void notify() const {
    wakeup.notify();
    if (const Wakeup* also = ring.load(std::memory_order_acquire)) also->notify();
  }
  void notify_chunk() const {
    wakeup.notify();
    // Pairs with the fence in listen(): either the consumer's look finds the chunk or this sees
    // that it listens.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!ring_chunks.load(std::memory_order_relaxed)) return;
    if (const Wakeup* also = ring.load(std::memory_order_acquire)) also->notify();
  }
};

}  // namespace detail

namespace {

class PooledChunkSender final : public ChunkSender {
 public:
  explicit PooledChunkSender(std::shared_ptr<detail::ChunkQueueState> state)
      : state_(std::move(state)) {}
  ~PooledChunkSender() override {
    state_->senders_gone.store(true, std::memory_order_release);
    state_->notify();
  }

  Result<void, ChunkSendError> try_send(std::span<const float> frames) override {
    auto& s = *state_;
    if (s.receiver_gone.load(std::memory_order_acquire)) return Err(ChunkSendError::Closed);
    // Cut to fit, the rest would be lost while the send reported success.
    if (frames.size() > s.buffers[0].size()) return Err(ChunkSendError::TooLarge);
    auto slot = s.free.pop();
    if (!slot) {
      s.overflows.fetch_add(1, std::memory_order_relaxed);
      return Err(ChunkSendError::Full);
    }
    std::copy(frames.begin(), frames.end(), s.buffers[*slot].begin());
    s.lengths[*slot] = frames.size();
    s.ready.push(*slot);  // never full: it has room for every buffer
    s.notify_chunk();
    return {};
  }

  bool post_notice(const ChunkNotice& notice) override {
    auto& s = *state_;
    if (s.receiver_gone.load(std::memory_order_acquire)) return false;
    auto slot = s.free_notices.pop();
    if (!slot) return false;
    s.notices[*slot] = notice;
    s.ready_notices.push(*slot);
    s.notify();
    return true;
  }

 private:
  std::shared_ptr<detail::ChunkQueueState> state_;
};

}  // namespace

PooledChunk::PooledChunk(PooledChunk&& o) noexcept : state_(std::move(o.state_)), slot_(o.slot_) {}

PooledChunk& PooledChunk::operator=(PooledChunk&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    slot_ = o.slot_;
  }
  return *this;
}

PooledChunk::~PooledChunk() {
  release();
}

void PooledChunk::release() {
  if (!state_) return;
  state_->free.push(slot_);
  state_.reset();
}

std::span<const float> PooledChunk::samples() const {
  if (!state_) return {};
  return std::span<const float>(state_->buffers[slot_]).first(state_->lengths[slot_]);
}

AudioChunk PooledChunk::to_vector() const {
  const auto s = samples();
  return AudioChunk(s.begin(), s.end());
}

ChunkReceiver::ChunkReceiver(std::shared_ptr<detail::ChunkQueueState> state)
    : state_(std::move(state)) {}
ChunkReceiver::ChunkReceiver(ChunkReceiver&&) noexcept = default;

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& o) noexcept {
  if (this != &o) {
    if (state_) state_->receiver_gone.store(true, std::memory_order_release);
    state_ = std::move(o.state_);
    notice_handler_ = std::move(o.notice_handler_);
  }
  return *this;
}

ChunkReceiver::~ChunkReceiver() {
  if (state_) state_->receiver_gone.store(true, std::memory_order_release);
}

void ChunkReceiver::take_notices() {
  if (!state_) return;
  while (auto slot = state_->ready_notices.pop()) {
    const ChunkNotice notice = state_->notices[*slot];
    state_->free_notices.push(*slot);
    if (notice_handler_) notice_handler_(notice);
  }
}

std::optional<PooledChunk> ChunkReceiver::try_recv() {
  if (!state_) return std::nullopt;
  take_notices();
  auto slot = state_->ready.pop();
  if (!slot) return std::nullopt;
  return PooledChunk(state_, *slot);
}

boost::asio::awaitable<std::optional<PooledChunk>> ChunkReceiver::recv() {
  namespace asio = boost::asio;
  if (!state_) co_return std::nullopt;
  // Take only after a trip through the executor and a look at the cancellation state: a select
  // has then launched all its branches, and one that lost is cancelled before it takes.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (auto chunk = try_recv()) co_return chunk;
    // Senders publish their last chunk before they are marked gone.
    if (state_->senders_gone.load(std::memory_order_acquire)) {
      if (auto chunk = try_recv()) co_return chunk;
      co_return std::nullopt;
    }
    auto woken = until_woken(state_->wakeup);
    co_await std::move(woken);
  }
}

boost::asio::awaitable<void> ChunkReceiver::ready() {
  if (!state_) co_return;
  while (!chunk_ready()) {
    // Cancelled (a select's losing side): done, without an exception.
    auto woken = until_woken_or_cancelled(state_->wakeup);
    if (!co_await std::move(woken)) co_return;
  }
}

bool ChunkReceiver::chunk_ready() const {
  return !state_ || state_->ready.has_value() ||
         state_->senders_gone.load(std::memory_order_acquire);
}

bool ChunkReceiver::ring(std::shared_ptr<const Wakeup> wakeup) {
  if (!state_ || !wakeup || state_->ring_owner) return false;
  state_->ring_owner = std::move(wakeup);
  state_->ring.store(state_->ring_owner.get(), std::memory_order_release);
  return true;
}

void ChunkReceiver::listen(bool chunks) {
  if (!state_) return;
  state_->ring_chunks.store(chunks, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool ChunkReceiver::notice_waits() const {
  return state_ && state_->ready_notices.has_value();
}

bool ChunkReceiver::senders_gone() const {
  return !state_ || state_->senders_gone.load(std::memory_order_acquire);
}

std::size_t ChunkReceiver::waiting() const {
  return state_ ? state_->ready.size() : 0;
}

std::uint64_t ChunkReceiver::overflows() const {
  return state_ ? state_->overflows.load(std::memory_order_relaxed) : 0;
}

ChunkQueue make_chunk_queue(std::size_t pool_chunks, std::size_t max_frames) {
  auto state = std::make_shared<detail::ChunkQueueState>(pool_chunks, max_frames);
  return ChunkQueue{std::make_shared<PooledChunkSender>(state), ChunkReceiver(state)};
}

}  // namespace desktop::audio
