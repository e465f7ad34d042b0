// Handles of started work (a spawned coroutine or a blocking-pool task) and how it can fail.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/result.h"

namespace desktop::runtime {

struct JoinError {
  enum class Kind {
    panicked,   // the work threw; `message` is the exception's text
    cancelled,  // aborted, or dropped before it ran (runtime shut down)
    abandoned,  // not finished by the deadline; it may still be running
  };
  Kind kind = Kind::cancelled;
  std::string message;
};

namespace detail {

inline JoinError panic_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return {JoinError::Kind::panicked, ex.what()};
  } catch (...) {
    return {JoinError::Kind::panicked, "unknown exception"};
  }
}

inline Err<JoinError> dropped() {
  return Err(JoinError{JoinError::Kind::cancelled, "task dropped before it finished"});
}

template <class D>
Err<JoinError> abandoned(D timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return Err(JoinError{JoinError::Kind::abandoned, fmt::format("abandoned after {} ms", ms)});
}

// Runs `f`, turning an escaping exception into a panicked JoinError.
template <class F, class R = std::invoke_result_t<F&>>
Result<R, JoinError> capture(F& f) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return Err(panic_of(std::current_exception()));
  }
}

}  // namespace detail

// Awaits the outcome of started work. Dropping the handle detaches the work.
template <class T>
class JoinHandle {
 public:
  using Outcome = Result<T, JoinError>;

  JoinHandle() = default;
  JoinHandle(OneshotReceiver<Outcome> rx, std::function<void()> abort)
      : rx_(std::move(rx)), abort_(std::move(abort)) {}

  // The outcome. Cancellation-safe: abandoning the wait leaves the outcome for a later join.
  boost::asio::awaitable<Outcome> join() {
    auto r = co_await rx_.recv();
    if (!r) co_return detail::dropped();
    co_return std::move(*r);
  }

  // The outcome, or `abandoned` when `timeout` on `clock` passes first (the work runs on; a
  // later join still gets its outcome).
  boost::asio::awaitable<Outcome> join_for(Clock& clock, Clock::duration timeout) {
    auto r = co_await rx_.recv_for(clock, timeout);
    if (r.ok()) co_return std::move(r).value();
    if (r.error() == RecvError::timed_out) co_return detail::abandoned(timeout);
    co_return detail::dropped();
  }

  // For plain threads: the outcome, or `abandoned` after `timeout` of real time.
  Outcome wait_for(std::chrono::nanoseconds timeout) {
    auto r = rx_.blocking_recv_for(timeout);
    if (r.ok()) return std::move(r).value();
    if (r.error() == RecvError::timed_out) return detail::abandoned(timeout);
    return detail::dropped();
  }

  // For plain threads: waits for the outcome without a time-out.
  Outcome wait() {
    auto r = rx_.blocking_recv();
    if (!r) return detail::dropped();
    return std::move(*r);
  }

  // Asks a spawned coroutine to stop (its next await ends with cancellation). Blocking tasks
  // cannot be interrupted: for them this does nothing.
  void abort() {
    if (abort_) abort_();
  }

 private:
  OneshotReceiver<Outcome> rx_;
  std::function<void()> abort_;
};

}  // namespace desktop::runtime
