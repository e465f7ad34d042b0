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
  int fd_;
};

// Parks until `wakeup` is written, then clears it.
boost::asio::awaitable<void> until_woken(const Wakeup& wakeup);
// The same, for at most `longest` on `clock`.
boost::asio::awaitable<void> until_woken(const Wakeup& wakeup, runtime::Clock& clock,
                                         runtime::Clock::duration longest);

}  // namespace desktop::audio
