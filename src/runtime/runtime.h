// An asynchronous runtime: one io_context run by a small thread pool, plus a blocking pool. The
// shell builds one at start-up; each capture session's audio worker builds a private one.
// Tasks are C++20 coroutines (boost::asio::awaitable), each spawned on its own strand, so a task
// and the branches of a select inside it (awaitable_operators ||) never run concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/blocking_pool.h"
#include "runtime/task.h"
#include "runtime/task_strand.h"

namespace desktop::runtime {

struct RuntimeOptions {
  std::string name = "runtime";  // thread names are "<name>-N" (cut to 15 characters)
  // Threads running the io_context. 0 makes a manual runtime that only runs inside poll() and
  // block_on() on the caller's thread (for tests). Its handlers are short and what blocks goes
  // to the blocking pool, so two keep one slow step from holding the rest up; one per hardware
  // thread only spread the same work over more wake-ups.
  std::size_t threads = 2;
  std::size_t max_blocking_threads = 512;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown with a grace period of 100 ms
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Work posted from one of this runtime's threads stays on that thread's queue unless another
  // thread is idle and work is waiting: a task woken by its own thread does not wake a second
  // thread for every step, which costs more than the step itself.
  auto local_executor() const {
    return boost::asio::require(io_->get_executor(),
                                boost::asio::execution::relationship.continuation);
  }

  // Starts `task` on a new strand. Dropping the handle detaches it; an exception escaping a
  // detached task is logged.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return spawn_on(local_executor(), std::move(task));
  }
  // The same on `executor`, for a component given an executor rather than its runtime.
  template <class T, class Executor>
  static JoinHandle<T> spawn_on(const Executor& executor, boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    auto [tx, rx] = oneshot<Result<T, JoinError>>();
    auto strand = [&] {
      if constexpr (std::is_same_v<Executor, asio::any_io_executor>)
        return make_task_strand(executor);
      else
        return asio::make_strand(executor);
    }();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        strand, std::move(task),
        asio::bind_cancellation_slot(cancel->slot(), Finish<T>{std::move(tx), cancel, aborted}));
    auto abort = [strand, cancel, aborted] {
      aborted->store(true);
      asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    };
    return JoinHandle<T>(std::move(rx), abort);
  }

  // Runs blocking `f()` on this runtime's blocking pool.
  template <class F>
  auto spawn_blocking(F f) {
    return blocking_.spawn(std::move(f));
  }

  // Runs `task` to its end from a thread outside this runtime, waiting at most `deadline` (real
  // time); past it the task is aborted and `abandoned` is returned. Never call it from a thread of
  // this runtime.
  template <class T>
  Result<T, JoinError> block_on(boost::asio::awaitable<T> task,
                                std::optional<std::chrono::nanoseconds> deadline = std::nullopt) {
    auto handle = spawn(std::move(task));
    if (manual()) return drive(handle, deadline);
    auto r = deadline ? handle.wait_for(*deadline) : handle.wait();
    if (!r.ok() && r.error().kind == JoinError::Kind::abandoned) handle.abort();
    return r;
  }

  // Stops the io_context and the blocking pool, waiting up to `grace` for their threads; those
  // still busy then (a handler or blocking task that hangs) are left behind. Idempotent.
  void shutdown(std::chrono::milliseconds grace);

  // Manual runtimes: runs the ready handlers on the calling thread; returns how many ran.
  std::size_t poll();

  boost::asio::io_context& context() { return *io_; }
  boost::asio::any_io_executor executor() { return local_executor(); }
  BlockingPool& blocking() { return blocking_; }

 private:
  template <class T>
  struct Finish {
    OneshotSender<Result<T, JoinError>> tx;
    std::shared_ptr<boost::asio::cancellation_signal> keep_signal;
    std::shared_ptr<std::atomic<bool>> aborted;

    void operator()(std::exception_ptr e, T value) {
      if (e) return fail(e);
      tx.send(std::move(value));
    }
    void fail(std::exception_ptr e) { deliver_failure(tx, aborted->load(), e); }
  };

  static void report_panic(const std::string& message);

  template <class T>
  static void deliver_failure(OneshotSender<Result<T, JoinError>>& tx, bool aborted,
                              std::exception_ptr e) {
    auto err =
        aborted ? JoinError{JoinError::Kind::cancelled, "task aborted"} : detail::panic_of(e);
    if (!tx.send(Err(err)) && err.kind == JoinError::Kind::panicked) report_panic(err.message);
  }
  bool manual() const { return manual_; }

  template <class T>
  Result<T, JoinError> drive(JoinHandle<T>& handle,
                             std::optional<std::chrono::nanoseconds> deadline) {
    auto start = std::chrono::steady_clock::now();
    auto until = start + deadline.value_or(std::chrono::hours(24 * 365));
    for (;;) {
      auto r = handle.wait_for(std::chrono::nanoseconds(0));
      if (r.ok() || r.error().kind != JoinError::Kind::abandoned) return r;
      auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      io_->restart();
      io_->run_one_for(until - now);
    }
    handle.abort();
    while (poll() > 0) {
    }
    return detail::abandoned(*deadline);
  }

  std::shared_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  struct Exits;
  std::shared_ptr<Exits> exits_;
  BlockingPool blocking_;
  bool manual_ = false;
  bool stopped_ = false;
};

template <>
struct Runtime::Finish<void> {
  OneshotSender<Result<void, JoinError>> tx;
  std::shared_ptr<boost::asio::cancellation_signal> keep_signal;
  std::shared_ptr<std::atomic<bool>> aborted;

  void operator()(std::exception_ptr e) {
    if (!e) {
      tx.send(Result<void, JoinError>{});
      return;
    }
    deliver_failure(tx, aborted->load(), e);
  }
};

}  // namespace desktop::runtime
