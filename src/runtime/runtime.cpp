/*
 * Builds strands for tasks, and starts and stops the threads that run one shared io_context. With
 * threads configured, each one stays in run() until shutdown stops the context; a manual runtime
 * has none and advances only when its caller drives it. As a thread leaves run() it records its id
 * in a shared exit list, which shutdown reads to choose between joining and detaching it.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <pthread.h>

#include "runtime/log.h"
#include "runtime/task_strand.h"

namespace desktop::runtime {

namespace asio = boost::asio;

namespace {

// Asio encodes executor properties in Bits, so each combination is a distinct type and target()
// finds only an exact match.
template <std::uintptr_t Bits>
using IoExecutor = asio::io_context::basic_executor_type<std::allocator<void>, Bits>;

// The io_context under `executor`, when it is one of its executors or a strand (of strands) on
// one.
template <std::uintptr_t... Bits>
asio::io_context* io_context_of(const asio::any_io_executor& executor,
                                std::integer_sequence<std::uintptr_t, Bits...>) {
  asio::io_context* found = nullptr;
  auto look = [&]<std::uintptr_t B>() {
    if (found) return;
    if (const auto* ex = executor.target<IoExecutor<B>>())
      found = &ex->context();
    else if (const auto* strand = executor.target<asio::strand<IoExecutor<B>>>())
      found = &strand->get_inner_executor().context();
  };
  (look.template operator()<Bits>(), ...);
  if (!found) {
    // A strand over a type-erased executor hides the real one, so unwrap a layer and search again.
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
      return io_context_of(strand->get_inner_executor(),
                           std::integer_sequence<std::uintptr_t, Bits...>{});
  }
  return found;
}

}  // namespace

asio::any_io_executor make_task_strand(const asio::any_io_executor& executor) {
  if (auto* io = io_context_of(executor, std::make_integer_sequence<std::uintptr_t, 8>{}))
    return asio::make_strand(
        asio::require(io->get_executor(), asio::execution::relationship.continuation));
  // No io_context was found, so the executor keeps its own properties.
  return asio::make_strand(executor);
}

// Which io threads have ended, so shutdown joins those and leaves hung ones behind.
struct Runtime::Exits {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> ended;
};

Runtime::Runtime(RuntimeOptions options)
    : io_(std::make_shared<asio::io_context>(
          static_cast<int>(std::max<std::size_t>(options.threads, 1)))),
      exits_(std::make_shared<Exits>()),
      blocking_(options.max_blocking_threads) {
  manual_ = options.threads == 0;
  if (manual_) return;
  // Without outstanding work, run() would return at once and the threads would end before the
  // first task.
  work_.emplace(io_->get_executor());
  for (std::size_t i = 0; i < options.threads; ++i) {
    // The captured copies share ownership, so a thread detached by shutdown can outlive the
    // Runtime.
    threads_.emplace_back([io = io_, exits = exits_] {
      io->run();
      std::lock_guard lock(exits->mu);
      exits->ended.push_back(std::this_thread::get_id());
      exits->cv.notify_all();
    });
    // Linux refuses thread names longer than 15 characters.
    auto name = fmt::format("{}-{}", options.name, i).substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

Runtime::~Runtime() {
  shutdown(std::chrono::milliseconds(100));
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  auto deadline = std::chrono::steady_clock::now() + grace;
  work_.reset();
  io_->stop();
  {
    std::unique_lock lock(exits_->mu);
    exits_->cv.wait_until(lock, deadline, [&] { return exits_->ended.size() == threads_.size(); });
    for (auto& t : threads_) {
      auto& ended = exits_->ended;
      if (std::find(ended.begin(), ended.end(), t.get_id()) != ended.end()) {
        // Joining under the lock cannot deadlock: a listed thread has already released it.
        t.join();
      } else {
        t.detach();  // a handler that hangs; the thread keeps the io_context alive
      }
    }
  }
  threads_.clear();
  auto left = deadline - std::chrono::steady_clock::now();
  // Both waits share one deadline: if the io threads use 30 of 100 ms, about 70 remain here, and
  // an overrun gives 0.
  blocking_.shutdown(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                              std::chrono::milliseconds(0)));
}

std::size_t Runtime::poll() {
  // A context that ran out of work counts as stopped, and poll() would then run nothing.
  io_->restart();
  return io_->poll();
}

void Runtime::report_panic(const std::string& message) {
  log::error("desktop_lib::runtime", "detached task failed: {}", message);
}

}  // namespace desktop::runtime
