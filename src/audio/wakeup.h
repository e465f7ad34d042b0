// A descriptor a consumer of audio parks on (an eventfd), written by whoever has work for it.
// Writing it neither locks nor allocates, so an audio callback may.
#pragma once

#include <cstdint>
#include <optional>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "runtime/clock.h"

namespace desktop::audio {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void notify() const;
  // From now on this one is another name of `other`: a write to either wakes a wait on either.
  // A consumer of several sources parks on one descriptor. Not while a wait on this one is
  // under way: that wait would go on watching the descriptor it began with.
  void join(const Wakeup& other);

 private:
  friend class WakeupPark;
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
// The same as until_woken(), for at most `longest` on `clock`. Neither the wake nor the time-out
// throws on the real clock.
boost::asio::awaitable<void> until_woken(const Wakeup& wakeup, runtime::Clock& clock,
                                         runtime::Clock::duration longest);

// The waits of one consumer on one wakeup, through a descriptor it keeps instead of one
// registered per wait: a wait costs a read, and one that finds the wakeup written does not park.
// Used from one task at a time; it must not outlive the context of the executor it last waited
// on (keep it in the waiting task's frame).
class WakeupPark {
 public:
  explicit WakeupPark(const Wakeup& wakeup) : wakeup_(wakeup) {}
  WakeupPark(const WakeupPark&) = delete;
  WakeupPark& operator=(const WakeupPark&) = delete;
  // Until the wakeup is written (then cleared); false when cancelled, without throwing.
  boost::asio::awaitable<bool> wait();

 private:
  const Wakeup& wakeup_;
  std::optional<boost::asio::posix::stream_descriptor> fd_;
  std::uint64_t count_ = 0;
};

}  // namespace desktop::audio
