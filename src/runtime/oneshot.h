// One value, sent once. The receiver gets the value, or nullopt when the sender was dropped
// unsent. A channel of capacity one underneath, with the same cancellation-safe recv.
#pragma once

#include "runtime/channel.h"

namespace desktop::runtime {

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}

  // Delivers `value`; false when the receiver is gone (or this was already used).
  bool send(T value) {
    bool ok = tx_.try_send(std::move(value)).ok();
    tx_ = Sender<T>();
    return ok;
  }
  // Whether the receiver is gone, so the work behind the value can stop.
  bool is_closed() const { return tx_.is_closed(); }

 private:
  Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  boost::asio::awaitable<std::optional<T>> recv() { return rx_.recv(); }
  // Completes once the value or the sender's drop is there, taking nothing (see Receiver::ready).
  boost::asio::awaitable<void> ready() { return rx_.ready(); }
  boost::asio::awaitable<Result<T, RecvError>> recv_for(Clock& clock, Clock::duration timeout) {
    return rx_.recv_for(clock, timeout);
  }
  Result<T, RecvError> try_recv() { return rx_.try_recv(); }
  Result<T, RecvError> blocking_recv_for(std::chrono::nanoseconds timeout) {
    return rx_.blocking_recv_for(timeout);
  }
  std::optional<T> blocking_recv() { return rx_.blocking_recv(); }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace desktop::runtime
