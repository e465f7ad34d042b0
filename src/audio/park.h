// The one wake-up of a consumer of several sources. Its queues and its bus write the bell; two
// ringers of its own write it for a periodic tick and for a deadline the consumer sets, so a
// park is one read of one descriptor whatever the consumer listens to, and nothing is armed,
// cancelled or allocated per chunk, nor selected between.
#pragma once

#include <memory>
#include <optional>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "audio/wakeup.h"
#include "runtime/clock.h"

namespace desktop::audio {

class Park {
 public:
  using Clock = runtime::Clock;
  explicit Park(std::shared_ptr<Clock> clock);
  ~Park();
  Park(const Park&) = delete;
  Park& operator=(const Park&) = delete;

  // What the sources write to wake the consumer.
  std::shared_ptr<const Wakeup> bell() const;
  // Parks on `executor` from now on, with the tick rung at `first_tick` and every `period` after.
  // The consumer's task keeps the park: it must not outlive the context of its executor.
  void start(const boost::asio::any_io_executor& executor, Clock::time_point first_tick,
             Clock::duration period);
  // The deadline rung once it has passed, or none. Each is later than the one before.
  void set_deadline(std::optional<Clock::time_point> due);
  // Until the bell is written, then clears it. A cancelled wait answers operation_aborted.
  boost::asio::awaitable<boost::system::error_code> wait();
  // The ringers end.
  void stop();

  struct Bell;  // what the ringers share with the park

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Bell> bell_;
  std::optional<WakeupPark> park_;
};

}  // namespace desktop::audio
