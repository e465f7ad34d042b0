// Runs coroutines on a small thread pool standing in for the application runtime, and waits
// for their results on the test thread.
#pragma once

#include <utility>
#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace desktop::test {

class CoroutineRunner {
 public:
  explicit CoroutineRunner(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~CoroutineRunner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::io_context& io() { return io_; }

  // Starts `task` and returns a future of its result.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, deliver(std::move(task), promise), boost::asio::detached);
    return future;
  }

  // Runs `task` to completion; a generous bound turns a hang into a failure, not a stuck test.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = spawn(std::move(task));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      throw std::runtime_error("coroutine did not finish");
    return future.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task,
                                              std::shared_ptr<std::promise<T>> promise) {
    try {
      promise->set_value(co_await std::move(task));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace desktop::test
