// The receive with a deadline: a select of the receive against a sleep on the clock. It has a
// header of its own because Asio's awaitable operators are heavy and few callers wait with a
// deadline; include it where Receiver::recv_for, OneshotReceiver::recv_for or
// JoinHandle::join_for is called.
#pragma once

#include <utility>

#include "runtime/channel.h"
#include "runtime/within.h"

namespace desktop::runtime {

template <class T>
boost::asio::awaitable<Result<T, RecvError>> Receiver<T>::recv_for(Clock& clock,
                                                                   Clock::duration timeout) {
  auto r = co_await within(recv(), clock, timeout);
  if (!r) co_return Err(RecvError::timed_out);
  auto& item = *r;
  if (!item) co_return Err(RecvError::closed);
  co_return std::move(*item);
}

}  // namespace desktop::runtime
