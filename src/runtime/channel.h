// Bounded multi-producer, single-consumer channel. try_send reports a full or closed channel at
// once; send waits for room. The receiver drains everything sent before close, then reads closed.
// Receiving is cancellation-safe: a recv abandoned by a select takes no item.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/waiter.h"

namespace desktop::runtime {

enum class SendError { full, closed };
enum class RecvError { empty, closed, timed_out };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable blocked;  // plain threads in blocking_recv
  std::size_t blocked_count = 0;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool closed = false;
  std::shared_ptr<Waiter> receiver;                     // the parked async recv, if any
  std::deque<std::shared_ptr<Waiter>> waiting_senders;  // parked async sends, for room or close

  bool ready() const { return !items.empty() || closed; }

  // Called with `mu` held, which `lock` releases; wakes whoever waits for an item.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(receiver);
    bool notify = blocked_count > 0;
    lock.unlock();
    if (w) w->complete({});
    if (notify) blocked.notify_all();
  }

  void close() {
    std::unique_lock lock(mu);
    if (closed) return;
    closed = true;
    wake_senders();
    wake(lock);
  }

  // Every parked send tries again: one finds room, the rest park anew. Called with `mu` held;
  // completions are posted, never run here.
  void wake_senders() {
    for (auto& w : waiting_senders) w->complete({});
    waiting_senders.clear();
  }

  // Completes when there is room or the channel is closed.
  static boost::asio::awaitable<void> until_room(const std::shared_ptr<ChannelState>& self) {
    return async_park(
        [self](std::shared_ptr<Waiter> w) {
          std::unique_lock lock(self->mu);
          if (self->closed || self->items.size() < self->capacity) {
            lock.unlock();
            w->complete({});
            return;
          }
          self->waiting_senders.push_back(std::move(w));
        },
        [self](Waiter* w) {
          std::lock_guard lock(self->mu);
          auto& q = self->waiting_senders;
          auto it = std::find_if(q.begin(), q.end(), [w](const auto& p) { return p.get() == w; });
          if (it == q.end()) return false;
          q.erase(it);
          return true;
        },
        boost::asio::use_awaitable);
  }

  // Completes when an item or the close is there (at once, but still posted, if it already is),
  // or with operation_aborted when cancelled, never by an exception.
  // A plain function: g++ 12 mishandles closures built inside a co_await expression.
  static boost::asio::awaitable<std::tuple<boost::system::error_code>> until_ready(
      const std::shared_ptr<ChannelState>& self) {
    return async_park(
        [self](std::shared_ptr<Waiter> w) {
          std::unique_lock lock(self->mu);
          if (self->ready()) {
            lock.unlock();
            w->complete({});
            return;
          }
          self->receiver = std::move(w);
        },
        [self](Waiter* w) {
          std::lock_guard lock(self->mu);
          if (self->receiver.get() != w) return false;
          self->receiver.reset();
          return true;
        },
        boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Takes the next item, or says why there is none. Called with `mu` held.
  Result<T, RecvError> take() {
    if (!items.empty()) {
      T v = std::move(items.front());
      items.pop_front();
      if (!waiting_senders.empty()) wake_senders();
      return v;
    }
    return Err(closed ? RecvError::closed : RecvError::empty);
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// The sending half; copyable. The channel closes when the last Sender is gone or on close().
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value` unless the channel is full or closed; never blocks.
  Result<void, SendError> try_send(T value) {
    if (!state_) return Err(SendError::closed);
    std::unique_lock lock(state_->mu);
    if (state_->closed) return Err(SendError::closed);
    if (state_->items.size() >= state_->capacity) return Err(SendError::full);
    state_->items.push_back(std::move(value));
    state_->wake(lock);
    return {};
  }

  // Queues `value`, waiting while the channel is full; fails only on a closed channel.
  // Cancellation-safe: an abandoned send queues nothing.
  boost::asio::awaitable<Result<void, SendError>> send(T value) {
    auto s = state_;
    if (!s) co_return Err(SendError::closed);
    for (;;) {
      {
        std::unique_lock lock(s->mu);
        if (s->closed) co_return Err(SendError::closed);
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(value));
          s->wake(lock);
          co_return Result<void, SendError>{};
        }
      }
      co_await detail::ChannelState<T>::until_room(s);
    }
  }

  // Closes the channel for every sender; the receiver still gets what was queued.
  void close() {
    if (state_) state_->close();
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::unique_lock lock(state_->mu);
      if (--state_->senders == 0 && !state_->closed) {
        state_->closed = true;
        state_->wake(lock);
      }
    }
    // Only now: this may be the last reference, and the lock lives inside the state.
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving half; move-only. Dropping it closes the channel.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; nullopt once the channel is closed and drained. Cancellation-safe. Always
  // resumes from a posted completion, so that taking the item and completing happen in one step
  // on the executor: a select that has already cancelled this recv finds nothing taken. The
  // select must run on one thread or a strand (every Runtime::spawn task does).
  boost::asio::awaitable<std::optional<T>> recv() {
    namespace asio = boost::asio;
    auto s = state_;
    if (!s) co_return std::nullopt;
    for (;;) {
      (void)co_await s->until_ready(s);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      std::lock_guard lock(s->mu);
      auto r = s->take();
      if (r.ok()) co_return std::move(r).value();
      if (r.error() == RecvError::closed) co_return std::nullopt;
    }
  }

  // recv() with a time-out on `clock`: the item, or closed, or timed_out. Defined in
  // runtime/recv_for.h, which its callers include (and those of OneshotReceiver::recv_for and
  // JoinHandle::join_for).
  boost::asio::awaitable<Result<T, RecvError>> recv_for(Clock& clock, Clock::duration timeout);

  // Completes once an item or the close is there, taking nothing: a select over readiness
  // loses nothing, whichever operand wins. A cancelled wait completes too, without an
  // exception: as the losing side of a select it then costs no unwinding.
  boost::asio::awaitable<void> ready() {
    auto s = state_;
    if (!s) co_return;
    (void)co_await s->until_ready(s);
  }

  // The next item if one is queued; never waits.
  Result<T, RecvError> try_recv() {
    if (!state_) return Err(RecvError::closed);
    std::lock_guard lock(state_->mu);
    return state_->take();
  }

  // For plain threads: waits up to `timeout` (real time) for the next item.
  Result<T, RecvError> blocking_recv_for(std::chrono::nanoseconds timeout) {
    if (!state_) return Err(RecvError::closed);
    std::unique_lock lock(state_->mu);
    ++state_->blocked_count;
    bool ready = state_->blocked.wait_for(lock, timeout, [&] { return state_->ready(); });
    --state_->blocked_count;
    if (!ready) return Err(RecvError::timed_out);
    return state_->take();
  }

  // For plain threads: waits for the next item; nullopt once closed and drained.
  std::optional<T> blocking_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    ++state_->blocked_count;
    state_->blocked.wait(lock, [&] { return state_->ready(); });
    --state_->blocked_count;
    auto r = state_->take();
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }

  // Refuses further sends; queued items stay readable.
  void close() {
    if (state_) state_->close();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` queued items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace desktop::runtime
