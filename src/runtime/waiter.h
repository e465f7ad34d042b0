// Parking of one asynchronous wait (a channel receive, a watch change, a virtual sleep) that
// another thread ends later. The owner of the wait keeps the parked Waiter under its own mutex;
// a wake and a cancellation race only for that mutex, so exactly one of them ends the wait.
// Completions are always posted to the waiter's executor, never run inline by the waking thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>

namespace desktop::runtime::detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Ends the wait with `ec` (success: woken; operation_aborted: cancelled). Only the first call
  // has an effect.
  virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void complete(boost::system::error_code ec) override {
    if (done_.exchange(true)) return;
    auto ex = work_.get_executor();
    boost::asio::post(ex, [h = std::move(handler_), ec]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
    work_.reset();
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  std::atomic<bool> done_{false};
};

// Starts a wait. `park(std::shared_ptr<Waiter>)` either keeps the waiter, to complete it later,
// or completes it at once. When the wait is cancelled, `unpark(Waiter*)` is called; it returns
// true when it took the waiter back (the wait then ends with operation_aborted) and false when a
// wake already took it.
template <class Token, class Park, class Unpark>
auto async_park(Park park, Unpark unpark, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, Park park, Unpark unpark) {
        using H = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        // From the thread's recycled blocks: a wait is parked on every empty receive.
        auto waiter = std::allocate_shared<HandlerWaiter<H>>(
            boost::asio::recycling_allocator<HandlerWaiter<H>>(), std::move(handler));
        if (slot.is_connected()) {
          slot.assign([unpark = std::move(unpark), weak = std::weak_ptr<HandlerWaiter<H>>(waiter)](
                          boost::asio::cancellation_type_t) mutable {
            auto w = weak.lock();
            if (w && unpark(w.get())) w->complete(boost::asio::error::operation_aborted);
          });
        }
        park(std::move(waiter));
      },
      token, std::move(park), std::move(unpark));
}

}  // namespace desktop::runtime::detail
