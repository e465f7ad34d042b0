// The chat-mode inactivity time-out: a checker that ends the capture once no speech activity
// was seen for longer than the time-out, looked at every 5 s.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "runtime/clock.h"
#include "services/transcription/shared_cell.h"

namespace desktop::services::transcription {

using TimeoutCallback = std::function<void()>;
using ChatModePredicate = std::function<bool()>;

class TimeoutManager {
 public:
  TimeoutManager(ChatModePredicate is_chat_mode, TimeoutCallback on_timeout,
                 std::shared_ptr<runtime::Clock> clock);

  // Grants a full time-out from now and spawns a checker on the caller's executor.
  boost::asio::awaitable<void> start(runtime::Clock::duration timeout);
  // Returns at once; activity that finds the time busy is not recorded.
  void record_activity();
  // Returns at once; the stored checker is aborted by a task of its own.
  void stop();

 private:
  struct Checker {
    boost::asio::any_io_executor executor;
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
  };
  using Activity = SharedCell<runtime::Clock::time_point>;

  static boost::asio::awaitable<void> run_chat_timeout_checker(
      runtime::Clock::duration timeout, std::shared_ptr<runtime::Clock> clock,
      std::shared_ptr<ChatModePredicate> is_chat_mode, std::shared_ptr<Activity> last_activity,
      std::shared_ptr<TimeoutCallback> on_timeout);
  static boost::asio::awaitable<void> abort_checker(
      std::shared_ptr<SharedCell<std::optional<Checker>>> slot);

  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<ChatModePredicate> is_chat_mode_;
  std::shared_ptr<TimeoutCallback> on_timeout_;
  std::shared_ptr<Activity> last_activity_;
  std::shared_ptr<SharedCell<std::optional<Checker>>> checker_task_;
  std::mutex executor_mu_;
  std::optional<boost::asio::any_io_executor> executor_;  // where start ran, for stop's task
};

}  // namespace desktop::services::transcription
