// Watch channel: holds the latest value. Receivers read it at any time and await changes; a
// change seen is one they have not read since. Intermediate values may be skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/waiter.h"

namespace desktop::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter>> waiters;

  // Completes when the version differs from `seen` or the sender is gone. A plain function: g++ 12
  // mishandles closures built inside a co_await expression.
  static boost::asio::awaitable<void> until_newer(const std::shared_ptr<WatchState>& self,
                                                  std::uint64_t seen) {
    return async_park(
        [self, seen](std::shared_ptr<Waiter> w) {
          std::unique_lock lock(self->mu);
          if (self->version != seen || self->closed) {
            lock.unlock();
            w->complete({});
            return;
          }
          self->waiters.push_back(std::move(w));
        },
        [self](Waiter* w) {
          std::lock_guard lock(self->mu);
          for (auto it = self->waiters.begin(); it != self->waiters.end(); ++it) {
            if (it->get() == w) {
              self->waiters.erase(it);
              return true;
            }
          }
          return false;
        },
        boost::asio::use_awaitable);
  }

  void wake(std::unique_lock<std::mutex>& lock) {
    auto ws = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& w : ws) w->complete({});
  }
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The sending half; move-only. Dropping it ends every receiver's changed() with false.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes every receiver. False when no receiver is left to read it (the
  // value is stored all the same).
  bool send(T value) {
    std::unique_lock lock(state_->mu);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake(lock);
    return has_receivers();
  }

  // Receivers share the state; only the sender's reference is left once they are all gone.
  bool has_receivers() const { return state_.use_count() > 1; }

  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    state_->wake(lock);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A receiving half; copyable (each copy tracks what it has seen). A new receiver has seen the
// value current when it was made.
template <class T>
class WatchReceiver {
 public:
  // The current value; marks it seen.
  T get() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }

  // Waits for a value not yet seen and marks it seen: true, or false once the sender is gone.
  // Cancellation-safe: an abandoned wait marks nothing seen.
  boost::asio::awaitable<bool> changed() {
    namespace asio = boost::asio;
    auto s = state_;
    for (;;) {
      auto seen = seen_;
      co_await s->until_newer(s, seen);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      std::lock_guard lock(s->mu);
      if (s->version != seen_) {
        seen_ = s->version;
        co_return true;
      }
      if (s->closed) co_return false;
    }
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// A watch channel starting at `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace desktop::runtime
