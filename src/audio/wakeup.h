// A descriptor a consumer of audio parks on (an eventfd), written by whoever has work for it.
// Writing it neither locks nor allocates, so an audio callback may.
#pragma once

#include <boost/asio/awaitable.hpp>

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
  friend boost::asio::awaitable<void> until_woken(const Wakeup&);
  friend boost::asio::awaitable<void> until_woken(const Wakeup&, runtime::Clock&,
                                                  runtime::Clock::duration);
  friend boost::asio::awaitable<bool> until_woken_or_cancelled(const Wakeup&);
  int fd_;
};

// Parks until `wakeup` is written, then clears it.
boost::asio::awaitable<void> until_woken(const Wakeup& wakeup);
// The same, but a cancelled wait answers false instead of throwing: the losing side of a select
// taken round after round costs no exception.
boost::asio::awaitable<bool> until_woken_or_cancelled(const Wakeup& wakeup);
// The same as until_woken(), for at most `longest` on `clock`.
boost::asio::awaitable<void> until_woken(const Wakeup& wakeup, runtime::Clock& clock,
                                         runtime::Clock::duration longest);

}  // namespace desktop::audio
