// Completing an asynchronous operation from a foreign thread (the transfer thread, the main
// thread): the handler always runs on its own executor, which is kept busy until then.
#pragma once

#include <memory>
#include <utility>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace desktop::services::api_client::detail {

template <class Handler, class Arg>
class SharedCompletion {
 public:
  explicit SharedCompletion(Handler handler)
      : state_(std::make_shared<State>(std::move(handler))) {}

  Handler& handler() { return state_->handler; }

  // Safe from any thread; the handler runs once, on its associated executor.
  void complete(Arg value) const {
    auto state = state_;
    auto executor = state->work.get_executor();
    boost::asio::post(executor, [state, value = std::move(value)]() mutable {
      auto work = std::move(state->work);
      // A cancellation hook installed by the operation must not outlive it.
      boost::asio::get_associated_cancellation_slot(state->handler).clear();
      std::move(state->handler)(std::move(value));
    });
  }

 private:
  struct State {
    explicit State(Handler h)
        : handler(std::move(h)),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  };
  std::shared_ptr<State> state_;
};

}  // namespace desktop::services::api_client::detail
