// The join handle of an audio worker thread and the shared slot that holds the running one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/result.h"

namespace desktop::audio::manager {

// Join handle of one audio worker thread. The thread returns nothing; it ends normally or by a
// panic (an exception escaping its body), which join reports. Dropping a handle detaches the
// thread.
class WorkerJoinHandle {
 public:
  WorkerJoinHandle() = default;
  WorkerJoinHandle(WorkerJoinHandle&&) noexcept = default;
  WorkerJoinHandle& operator=(WorkerJoinHandle&& other) noexcept;
  ~WorkerJoinHandle();

  // Runs `body` on a new, unnamed thread. Throws std::system_error when the thread cannot be
  // created.
  static WorkerJoinHandle spawn(std::function<void()> body);

  bool valid() const { return shared_ != nullptr; }
  // Identifies the thread for as long as the process runs; 0 for an empty handle.
  std::uint64_t id() const;
  bool is_finished() const;

  // Blocks until the thread has ended; the error is the panic's message.
  Status join();

  // Runs `callback` once when the body has ended: on the worker thread, or at once on the
  // calling thread when it already has. The callback must not block.
  void on_exit(std::function<void()> callback);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The shared slot of the running worker's join handle.
class AudioWorkerHandle {
 public:
  std::optional<WorkerJoinHandle> take();
  // Takes the handle out only while it is the thread `id`.
  std::optional<WorkerJoinHandle> take_if(std::uint64_t id);
  // Stores `handle` and gives back what the slot held before.
  std::optional<WorkerJoinHandle> replace(WorkerJoinHandle handle);
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::optional<WorkerJoinHandle> handle_;
};

}  // namespace desktop::audio::manager
