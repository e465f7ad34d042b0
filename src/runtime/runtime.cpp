#include "runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include "runtime/log.h"

namespace desktop::runtime {

namespace asio = boost::asio;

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
  work_.emplace(io_->get_executor());
  for (std::size_t i = 0; i < options.threads; ++i) {
    threads_.emplace_back([io = io_, exits = exits_] {
      io->run();
      std::lock_guard lock(exits->mu);
      exits->ended.push_back(std::this_thread::get_id());
      exits->cv.notify_all();
    });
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
        t.join();
      } else {
        t.detach();  // a handler that hangs; the thread keeps the io_context alive
      }
    }
  }
  threads_.clear();
  auto left = deadline - std::chrono::steady_clock::now();
  blocking_.shutdown(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                              std::chrono::milliseconds(0)));
}

std::size_t Runtime::poll() {
  io_->restart();
  return io_->poll();
}

void Runtime::report_panic(const std::string& message) {
  log::error("desktop_lib::runtime", "detached task failed: {}", message);
}

}  // namespace desktop::runtime
