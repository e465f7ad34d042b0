// A mutex for coroutines: lock() suspends the awaiting task instead of blocking its thread.
// Waiters get the lock in the order they asked (FIFO); an unlock hands it straight to the
// oldest waiter, so a try_lock or a newcomer never overtakes the queue. Locking is
// cancellation-safe: a lock abandoned by a select or an abort holds nothing afterwards.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/waiter.h"

namespace desktop::runtime {

class AsyncMutex {
 public:
  // Holds the lock until destroyed (or unlock()); move-only. An empty guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Releases early; later calls and the destructor do nothing.
    void unlock() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Every guard must be gone by now; waiters still queued are dropped with their tasks.
  ~AsyncMutex() = default;

  // The lock, once every earlier waiter has had it. Completes at once when it is free.
  boost::asio::awaitable<Guard> lock() {
    namespace asio = boost::asio;
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    co_await wait_for_handover(this);
    // The unlocking side made us the owner; the guard releases it on every path from here on.
    Guard guard(this);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    co_return guard;
  }

  // The lock if it is free and nobody waits for it; never waits.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lock(mu_);
    return locked_;
  }

  // Tasks parked in lock(), for tests that wait until a task queues.
  std::size_t waiters() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  // A plain function: g++ 12 mishandles closures built inside a co_await expression.
  static boost::asio::awaitable<void> wait_for_handover(AsyncMutex* self) {
    return detail::async_park(
        [self](std::shared_ptr<detail::Waiter> w) {
          std::unique_lock lock(self->mu_);
          if (!self->locked_) {
            // Freed between the fast path and here.
            self->locked_ = true;
            lock.unlock();
            w->complete({});
            return;
          }
          self->queue_.push_back(std::move(w));
        },
        [self](detail::Waiter* w) {
          std::lock_guard lock(self->mu_);
          auto it = std::find_if(self->queue_.begin(), self->queue_.end(),
                                 [w](const auto& q) { return q.get() == w; });
          if (it == self->queue_.end()) return false;  // already handed the lock
          self->queue_.erase(it);
          return true;
        },
        boost::asio::use_awaitable);
  }

  // Hands the lock to the oldest waiter, or frees it.
  void release() {
    std::shared_ptr<detail::Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next->complete({});
  }

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> queue_;
};

}  // namespace desktop::runtime
