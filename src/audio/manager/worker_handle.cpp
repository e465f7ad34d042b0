/*
 * Runs a worker body on its own thread and records how it ended in a block that the handle and the
 * thread both own. The thread catches whatever the body throws, stores the outcome under the
 * block's mutex and then runs the exit callbacks; join, is_finished and on_exit read the same
 * block. The slot class guards one optional handle with a mutex of its own and hands it over by
 * move.
 */
#include "audio/manager/worker_handle.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace desktop::audio::manager {

namespace {
std::atomic<std::uint64_t> next_thread_id{1};
}

// Shared with the thread itself, so a detached thread never touches freed memory.
struct WorkerJoinHandle::Shared {
  std::uint64_t id = next_thread_id.fetch_add(1);
  std::mutex mutex;
  bool finished = false;
  std::optional<std::string> panic;
  std::vector<std::function<void()>> exit_callbacks;
};

WorkerJoinHandle& WorkerJoinHandle::operator=(WorkerJoinHandle&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread calls std::terminate, so the old thread is detached
    // first and runs on by itself.
    if (thread_.joinable()) thread_.detach();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WorkerJoinHandle::~WorkerJoinHandle() {
  if (thread_.joinable()) thread_.detach();
}

WorkerJoinHandle WorkerJoinHandle::spawn(std::function<void()> body) {
  WorkerJoinHandle handle;
  handle.shared_ = std::make_shared<Shared>();
  handle.thread_ = std::thread([shared = handle.shared_, body = std::move(body)] {
    std::optional<std::string> panic;
    try {
      body();
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "Any { .. }";
    }
    std::vector<std::function<void()>> callbacks;
    {
      // Setting finished and emptying the list under one lock means a callback registered
      // meanwhile either lands in this list or finds finished set and runs on its caller, never
      // both.
      std::lock_guard lock(shared->mutex);
      shared->finished = true;
      shared->panic = std::move(panic);
      callbacks.swap(shared->exit_callbacks);
    }
    for (auto& callback : callbacks) callback();
  });
  return handle;
}

std::uint64_t WorkerJoinHandle::id() const {
  return shared_ ? shared_->id : 0;
}

bool WorkerJoinHandle::is_finished() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

Status WorkerJoinHandle::join() {
  if (!shared_) return {};
  // Joined before locking: the ending thread needs this mutex to store its outcome, so the reverse
  // order could deadlock. A repeated join skips this step and reports the stored outcome again.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(shared_->mutex);
  if (shared_->panic) return Err(*shared_->panic);
  return {};
}

void WorkerJoinHandle::on_exit(std::function<void()> callback) {
  if (!shared_) return callback();
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->finished) {
      shared_->exit_callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

std::optional<WorkerJoinHandle> AudioWorkerHandle::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(handle_, std::nullopt);
}

std::optional<WorkerJoinHandle> AudioWorkerHandle::take_if(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // A mismatch leaves the slot untouched: a caller asking for thread 3 cannot take out thread 4
  // that replaced it.
  if (!handle_ || handle_->id() != id) return std::nullopt;
  return std::exchange(handle_, std::nullopt);
}

std::optional<WorkerJoinHandle> AudioWorkerHandle::replace(WorkerJoinHandle handle) {
  std::lock_guard lock(mutex_);
  return std::exchange(handle_, std::move(handle));
}

bool AudioWorkerHandle::empty() const {
  std::lock_guard lock(mutex_);
  return !handle_.has_value();
}

}  // namespace desktop::audio::manager
