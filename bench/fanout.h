// Four subscribers on a four-thread pool, each on its own strand, counting what they receive;
// the benchmark thread publishes and waits for all four to catch up.
#pragma once

#include <utility>
#include <atomic>
#include <cstdint>
#include <thread>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace desktop::bench {

inline constexpr int kSubscribers = 4;

class Fanout {
 public:
  // `loop(counter)` is a coroutine that receives until the channel closes, adding one to
  // `counter` per value and one to `lost()` per lag report.
  template <class Loop>
  void spawn(Loop loop) {
    boost::asio::co_spawn(boost::asio::make_strand(pool_),
                          keep_alive(std::move(loop), received_, lost_), boost::asio::detached);
  }

  // Waits until every subscriber has received `per_subscriber` values in total.
  void wait_for(std::uint64_t per_subscriber) const {
    while (received_.load(std::memory_order_acquire) + lost_.load() < per_subscriber * kSubscribers)
      std::this_thread::yield();
  }

  std::uint64_t lost() const { return lost_.load(); }
  void join() { pool_.join(); }

 private:
  // A lambda coroutine refers to its captures through the lambda object: keep that object in
  // this frame for as long as the loop runs.
  template <class Loop>
  static boost::asio::awaitable<void> keep_alive(Loop loop, std::atomic<std::uint64_t>& received,
                                                 std::atomic<std::uint64_t>& lost) {
    co_await loop(received, lost);
  }

  boost::asio::thread_pool pool_{kSubscribers};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> lost_{0};
};

}  // namespace desktop::bench
