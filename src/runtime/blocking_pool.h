// Threads for work that blocks (device opens, joins of other threads, enumerations). Threads are
// started on demand up to a maximum and are shared by all tasks. A task that hangs cannot be
// interrupted, but whoever awaits it can give up after a deadline (JoinHandle::join_for reports
// it `abandoned`), and shutdown leaves such threads behind instead of waiting for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "runtime/task.h"

namespace desktop::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();  // shutdown with no grace
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f()` on a pool thread. After shutdown the task is dropped (its join says cancelled).
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn(F f) {
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = oneshot<Result<R, JoinError>>();
    submit(std::make_unique<Job<F, R>>(std::move(f), std::move(tx)));
    return JoinHandle<R>(std::move(rx), nullptr);
  }

  // Refuses new tasks, drops queued ones, and waits up to `grace` for running ones; threads
  // still busy then are left to finish on their own.
  void shutdown(std::chrono::milliseconds grace);

  std::size_t threads() const;

  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };

 private:
  template <class F, class R>
  struct Job final : Task {
    Job(F f, OneshotSender<Result<R, JoinError>> tx) : f(std::move(f)), tx(std::move(tx)) {}
    void run() override { tx.send(detail::capture(f)); }
    F f;
    OneshotSender<Result<R, JoinError>> tx;
  };

  void submit(std::unique_ptr<Task> task);

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace desktop::runtime
