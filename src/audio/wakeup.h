// A descriptor a consumer of audio parks on (an eventfd), written by whoever has work for it.
// Writing it neither locks nor allocates, so an audio callback may.
#pragma once

#include <cstdint>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/clock.h"

namespace desktop::audio {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void notify() const;

 private:
  friend class WakeupPark;
  friend boost::asio::awaitable<void> until_woken(const Wakeup&);
  friend boost::asio::awaitable<bool> until_woken_or_cancelled(const Wakeup&);
  int fd_;
};

// Parks until `wakeup` is written, then clears it.
boost::asio::awaitable<void> until_woken(const Wakeup& wakeup);
// The same, but a cancelled wait answers false instead of throwing: the losing side of a select
// taken round after round costs no exception.
boost::asio::awaitable<bool> until_woken_or_cancelled(const Wakeup& wakeup);

// The waits of one consumer on one wakeup through a descriptor it keeps: registered once, so a
// wait is one read, and a wakeup written before the wait ends it at once. Keep it in the waiting
// task's frame: it must not outlive the context of its executor.
class WakeupPark {
 public:
  WakeupPark(const Wakeup& wakeup, const boost::asio::any_io_executor& executor);
  WakeupPark(const WakeupPark&) = delete;
  WakeupPark& operator=(const WakeupPark&) = delete;
  // Until the wakeup is written, then clears it. A cancelled wait answers operation_aborted
  // instead of throwing.
  boost::asio::awaitable<boost::system::error_code> wait();
  // The same for at most `longest` on `clock`; a wait that runs out answers no error.
  boost::asio::awaitable<boost::system::error_code> wait(runtime::Clock& clock,
                                                         runtime::Clock::duration longest);

 private:
  boost::asio::posix::stream_descriptor fd_;
  std::uint64_t count_ = 0;
};

}  // namespace desktop::audio
