// Broadcast channel: every receiver gets every value sent after it subscribed, each as its own
// copy, in send order. The channel keeps the last `capacity` values; a receiver that falls
// further behind loses the oldest ones and is told how many (Lagged) before it goes on with the
// oldest value still held. Senders never wait for receivers.
//
// recv() is safe to abandon: a recv that is cancelled while it waits consumes nothing, so the
// next recv returns the value the abandoned one would have returned. In a select with
// awaitable_operators (`rx.recv() || other`) this holds when the selecting coroutine runs on a
// strand or a single-threaded io_context: the value is taken and the select told in one step.
// On a bare multi-threaded executor, select on ready() and take with try_recv() instead.
// A consumer that parks on a wakeup of its own for all its sources has the channel ring it
// (ring_on_send) and takes with try_recv(): no waiting call at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace desktop::runtime {

// The receiver fell behind; this many values were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and the receiver has read everything left for it.
struct Closed {
  bool operator==(const Closed&) const = default;
};

// What a receive yields: a value, a lag report or the closed state. A class rather than a bare
// std::variant so that awaitable_operators do not flatten it into the select's own variant.
template <class T>
class RecvResult {
 public:
  RecvResult(T value) : what_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  RecvResult(Lagged lagged) : what_(lagged) {}                              // NOLINT: implicit
  RecvResult(Closed closed) : what_(closed) {}                              // NOLINT: implicit

  T* value() { return std::get_if<0>(&what_); }
  const T* value() const { return std::get_if<0>(&what_); }
  const Lagged* lagged() const { return std::get_if<Lagged>(&what_); }
  bool closed() const { return std::holds_alternative<Closed>(what_); }

  bool operator==(const RecvResult&) const = default;

 private:
  std::variant<T, Lagged, Closed> what_;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

// Wakes one parked coroutine. A wake with nobody parked is kept for the next wait, so a wake
// that races with parking is never lost; a stale one only costs an extra look.
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor ex) : signal_(std::move(ex), 1) {}
  void wake() { signal_.try_send(boost::system::error_code{}); }
  // False when the wait was cancelled. No exception: a select's losing side would otherwise
  // unwind on every value the winning side takes.
  boost::asio::awaitable<bool> wait() {
    auto received = signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto [error] = co_await std::move(received);
    co_return !error;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

template <class T>
struct BroadcastShared {
  struct Slot {
    std::uint64_t pos = 0;
    std::size_t unread = 0;  // receivers that existed at send time and have not read it yet
    std::optional<T> value;
  };

  explicit BroadcastShared(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // position the next send takes
  std::size_t receivers = 0;
  std::size_t senders = 1;
  bool closed = false;
  std::vector<std::shared_ptr<Wakeup>> parked;
  // A receiver's ring and the values it is rung for; the others ring it only once half the
  // channel waits unrung, so they are read before they are lost.
  struct Ring {
    std::function<void()> ring;
    std::function<bool(const T&)> wanted;
    std::uint64_t unrung = 0;  // under the lock
  };
  std::vector<Ring*> rings;  // of the receivers that asked

  std::uint64_t capacity() const { return ring.size(); }

  // `sent` is the value just sent; none for the close.
  void wake_all_locked(const T* sent = nullptr) {
    for (auto& w : parked) w->wake();
    parked.clear();
    for (Ring* r : rings) {
      if (sent && r->wanted && !r->wanted(*sent) &&
          ++r->unrung < std::max<std::uint64_t>(capacity() / 2, 1))
        continue;
      r->unrung = 0;
      r->ring();
    }
  }
  void drop_ring_locked(const Ring* r) {
    rings.erase(std::remove(rings.begin(), rings.end(), r), rings.end());
  }
  void park_locked(const std::shared_ptr<Wakeup>& w) {
    if (std::find(parked.begin(), parked.end(), w) == parked.end()) parked.push_back(w);
  }
  void unpark_locked(const std::shared_ptr<Wakeup>& w) {
    parked.erase(std::remove(parked.begin(), parked.end(), w), parked.end());
  }
  // Marks the value at `pos` read by one receiver; the last reader frees it.
  void release_locked(std::uint64_t pos) {
    Slot& slot = ring[pos % capacity()];
    if (slot.pos == pos && slot.value && --slot.unread == 0) slot.value.reset();
  }
};

// The wakeup of one waiting call, parked on the channel while the call waits. It lives in the
// call's frame, so it never outlives the context of the executor it is bound to.
template <class Shared>
class Parking {
 public:
  explicit Parking(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  ~Parking() {
    if (!wakeup_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->unpark_locked(wakeup_);
  }
  // Under the channel's lock.
  void park_locked(const boost::asio::any_io_executor& ex) {
    if (!wakeup_) wakeup_ = std::make_shared<Wakeup>(ex);
    shared_->park_locked(wakeup_);
  }
  boost::asio::awaitable<bool> wait() { return wakeup_->wait(); }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Wakeup> wakeup_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_), ring_(std::move(other.ring_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
      ring_ = std::move(other.ring_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { unsubscribe(); }

  // Takes the next value, a lag report or the closed state without waiting; nullopt when
  // nothing new has been sent yet.
  std::optional<RecvResult<T>> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (!ready_locked()) return std::nullopt;
    return take_locked();
  }

  // Waits for the next value; see the top of this file for abandoning it.
  boost::asio::awaitable<RecvResult<T>> recv() {
    auto ex = co_await boost::asio::this_coro::executor;
    detail::Parking<detail::BroadcastShared<T>> parking(shared_);
    bool resumed = false;
    for (;;) {
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      bool ready;
      {
        std::lock_guard lock(shared_->mutex);
        ready = ready_locked();
        // Take only after a trip through the executor: a select has then launched all its
        // branches, and the completion reaches it in the same step as the take (co_spawn
        // would post it otherwise), so a branch that lost is cancelled before it takes.
        if (ready && resumed) co_return take_locked();
        if (!ready) parking.park_locked(ex);
      }
      if (ready) {
        co_await boost::asio::post(boost::asio::use_awaitable);
      } else {
        auto parked = parking.wait();
        (void)co_await std::move(parked);  // a cancel is seen at the top
      }
      resumed = true;
    }
  }

  // Completes once recv() would not wait (a value, a lag report or closed); consumes nothing.
  // A cancelled wait completes too, without an exception: as the losing side of a select it
  // then costs no unwinding.
  boost::asio::awaitable<void> ready() {
    auto ex = co_await boost::asio::this_coro::executor;
    detail::Parking<detail::BroadcastShared<T>> parking(shared_);
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        if (ready_locked()) co_return;
        parking.park_locked(ex);
      }
      auto parked = parking.wait();
      const bool woken = co_await std::move(parked);
      if (!woken) co_return;
    }
  }

  // Calls `ring` on each send and when the channel closes, until this receiver is gone or the
  // next call replaces it (an empty one stops it), and right away when recv() would not wait.
  // With `wanted`, a send rings only for a value it answers true to, or once half the channel
  // waits unrung: the receiver reads the others when something else wakes it. Both run on the
  // sending thread under the channel's lock: they must be short and must not use the channel.
  void ring_on_send(std::function<void()> ring, std::function<bool(const T&)> wanted = {}) {
    std::lock_guard lock(shared_->mutex);
    if (ring_) shared_->drop_ring_locked(ring_.get());
    ring_.reset();
    if (!ring) return;
    ring_ = std::make_unique<Ring>(Ring{std::move(ring), std::move(wanted)});
    shared_->rings.push_back(ring_.get());
    if (ready_locked()) ring_->ring();
  }

  bool valid() const { return shared_ != nullptr; }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared, std::uint64_t next)
      : shared_(std::move(shared)), next_(next) {}

  bool ready_locked() const { return next_ < shared_->tail || shared_->closed; }

  RecvResult<T> take_locked() {
    auto& s = *shared_;
    const std::uint64_t cap = s.capacity();
    if (next_ + cap < s.tail) {
      const std::uint64_t oldest = s.tail - cap;
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return Lagged{missed};
    }
    if (next_ == s.tail) return Closed{};
    auto& slot = s.ring[next_ % cap];
    const std::uint64_t pos = next_++;
    if (slot.unread == 1) {  // last reader: hand over instead of copying
      slot.unread = 0;
      T value = std::move(*slot.value);
      slot.value.reset();
      return value;
    }
    T copy = *slot.value;
    s.release_locked(pos);
    return copy;
  }

  void unsubscribe() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      auto& s = *shared_;
      const std::uint64_t cap = s.capacity();
      std::uint64_t from = next_ + cap < s.tail ? s.tail - cap : next_;
      for (std::uint64_t pos = from; pos < s.tail; ++pos) s.release_locked(pos);
      --s.receivers;
      if (ring_) s.drop_ring_locked(ring_.get());
    }
    ring_.reset();
    // Only now: this may be the last reference, and the lock lives inside the state.
    shared_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  std::uint64_t next_ = 0;
  using Ring = typename detail::BroadcastShared<T>::Ring;
  // On the heap: the channel keeps its address, which a move must not change.
  std::unique_ptr<Ring> ring_;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) {
      shared_->closed = true;
      shared_->wake_all_locked();
    }
  }

  // Stores the value for every current receiver and wakes those waiting. Returns how many
  // receivers there were; with none the value is dropped and 0 returned.
  std::size_t send(T value) {
    auto& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.receivers == 0) return 0;
    auto& slot = s.ring[s.tail % s.capacity()];
    slot.pos = s.tail;
    slot.unread = s.receivers;
    slot.value = std::move(value);
    ++s.tail;
    s.wake_all_locked(&*slot.value);
    return s.receivers;
  }

  // A new receiver that gets exactly the values sent after this call.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return BroadcastReceiver<T>(shared_, shared_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> shared)
      : shared_(std::move(shared)) {}

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

// Makes a channel holding the last `capacity` values (at least 1) and its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto shared = std::make_shared<detail::BroadcastShared<T>>(std::max<std::size_t>(capacity, 1));
  BroadcastSender<T> sender(shared);
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace desktop::runtime
