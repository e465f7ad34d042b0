/*
 * Runs queued tasks on threads that start as load demands and then stay, waiting for more. One
 * mutex guards the queue and the counters: submitting queues a task and either starts a thread or
 * wakes one, and each worker loops taking the oldest task. Shutdown sets the stop flag, takes over
 * the queue and thread handles, then joins the threads that reported their end and detaches the
 * others.
 */
#include "runtime/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop::runtime {

// Owned jointly by the pool and its threads, so a thread left behind by shutdown outlives the
// pool safely.
struct BlockingPool::Shared {
  std::mutex mu;
  std::condition_variable work;  // tasks queued or stopping
  std::condition_variable done;  // a thread ended
  std::deque<std::unique_ptr<Task>> queue;
  std::vector<std::thread> threads;
  std::size_t max_threads;
  std::size_t idle = 0;
  std::size_t busy = 0;
  // Started and not yet ended, so it covers idle threads, busy ones and those still on their way
  // to the loop.
  std::size_t live = 0;
  std::vector<std::thread::id> ended;
  bool stopping = false;

  static void worker(std::shared_ptr<Shared> self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      ++self->idle;
      self->work.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      --self->idle;
      if (self->stopping) break;
      auto task = std::move(self->queue.front());
      self->queue.pop_front();
      ++self->busy;
      lock.unlock();
      task->run();
      // Destroyed while unlocked, since a destructor that submits to this pool would otherwise
      // deadlock on the mutex.
      task.reset();
      lock.lock();
      --self->busy;
    }
    --self->live;
    self->ended.push_back(std::this_thread::get_id());
    self->done.notify_all();
  }
};

BlockingPool::BlockingPool(std::size_t max_threads) : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  shutdown(std::chrono::milliseconds(0));
}

void BlockingPool::submit(std::unique_ptr<Task> task) {
  std::unique_lock lock(shared_->mu);
  if (shared_->stopping) return;  // dropping the task tells its handle
  shared_->queue.push_back(std::move(task));
  // A notified thread counts as idle until it wakes, so compare with the whole queue: one idle and
  // two queued starts a second thread.
  if (shared_->idle < shared_->queue.size() && shared_->threads.size() < shared_->max_threads) {
    // Counted before the thread runs, so that shutdown also waits for one that has not reached its
    // loop.
    ++shared_->live;
    shared_->threads.emplace_back(&Shared::worker, shared_);
  } else {
    shared_->work.notify_one();
  }
}

void BlockingPool::shutdown(std::chrono::milliseconds grace) {
  std::deque<std::unique_ptr<Task>> dropped;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ended;
  {
    std::unique_lock lock(shared_->mu);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
    threads.swap(shared_->threads);
    shared_->work.notify_all();
    // Idle threads end at once; busy ones get the grace period.
    shared_->done.wait(lock, [&] { return shared_->live == shared_->busy; });
    shared_->done.wait_for(lock, grace, [&] { return shared_->live == 0; });
    ended = shared_->ended;
  }
  for (auto& t : threads) {
    // A listed thread has nothing left but to release the lock and return, so this join is brief.
    if (std::find(ended.begin(), ended.end(), t.get_id()) != ended.end())
      t.join();
    else
      t.detach();  // still inside a hung task
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(shared_->mu);
  // Drops to 0 after shutdown, even if detached threads still run.
  return shared_->threads.size();
}

}  // namespace desktop::runtime
