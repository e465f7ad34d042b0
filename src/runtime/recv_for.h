// The receive with a deadline: a select of the receive against a sleep on the clock. It has a
// header of its own because Asio's awaitable operators are heavy and few callers wait with a
// deadline; include it where Receiver::recv_for, OneshotReceiver::recv_for or
// JoinHandle::join_for is called.
#pragma once

#include <utility>
#include <variant>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/channel.h"

namespace desktop::runtime {

template <class T>
boost::asio::awaitable<Result<T, RecvError>> Receiver<T>::recv_for(Clock& clock,
                                                                   Clock::duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (recv() || clock.sleep(timeout));
  if (r.index() == 1) co_return Err(RecvError::timed_out);
  auto& item = std::get<0>(r);
  if (!item) co_return Err(RecvError::closed);
  co_return std::move(*item);
}

}  // namespace desktop::runtime
