/*
 * Watches for inactivity with a coroutine that wakes on a five-second interval and calls the
 * time-out callback once the last recorded activity is too old. start resets the activity time,
 * spawns the checker and stores its cancellation handle; stop spawns a second task that takes the
 * handle out and cancels through it. The checker also ends by itself when the predicate turns
 * false. Both coroutines are static and work on shared pointers, so they do not need the manager
 * to stay alive.
 */
#include "services/transcription/timeout_manager.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/interval.h"
#include "runtime/log.h"
#include "runtime/task_strand.h"

namespace desktop::services::transcription {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "desktop_lib::services::transcription::timeout_manager";

// Truncates, so 15.9 s is logged as 15; the checker compares the full duration.
long long whole_seconds(runtime::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

TimeoutManager::TimeoutManager(ChatModePredicate is_chat_mode, TimeoutCallback on_timeout,
                               std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)),
      is_chat_mode_(std::make_shared<ChatModePredicate>(std::move(is_chat_mode))),
      on_timeout_(std::make_shared<TimeoutCallback>(std::move(on_timeout))),
      last_activity_(std::make_shared<Activity>()),
      checker_task_(std::make_shared<SharedCell<std::optional<Checker>>>()) {
  last_activity_->value = clock_->now();
}

asio::awaitable<void> TimeoutManager::start(runtime::Clock::duration timeout) {
  log::info(kTarget, "🕐 Starting chat mode timeout checker ({} seconds)", whole_seconds(timeout));
  {
    // Reset before the checker is spawned; a time left from an earlier session could otherwise end
    // the new one at its first check.
    auto guard = co_await last_activity_->mutex.lock();
    last_activity_->value = clock_->now();
  }
  auto ex = co_await asio::this_coro::executor;
  {
    // A plain mutex, because stop is no coroutine and cannot await one. The block releases it
    // before the next co_await, so it is never held across a suspension.
    std::lock_guard lock(executor_mu_);
    executor_ = ex;
  }
  // Its own strand, so that the abort posted there never runs beside the checker.
  asio::any_io_executor strand = runtime::make_task_strand(ex);
  // The completion handler holds a copy of the signal, because the slot bound to the checker
  // refers into it and must not outlive it. That handler also ignores an exception that ends the
  // checker.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      strand, run_chat_timeout_checker(timeout, clock_, is_chat_mode_, last_activity_, on_timeout_),
      asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  auto guard = co_await checker_task_->mutex.lock();
  // An earlier checker still stored is dropped, not aborted: it ends by itself.
  checker_task_->value = Checker{strand, cancel};
}

void TimeoutManager::record_activity() {
  // The lock is only tried, so this cannot delay the caller; no task is needed for it.
  if (auto guard = last_activity_->mutex.try_lock()) last_activity_->value = clock_->now();
}

void TimeoutManager::stop() {
  log::info(kTarget, "🛑 Stopping chat timeout checker");
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(executor_mu_);
    ex = executor_;
  }
  if (!ex) return;  // never started: nothing can be stored
  asio::co_spawn(*ex, abort_checker(checker_task_), asio::detached);
}

asio::awaitable<void> TimeoutManager::abort_checker(
    std::shared_ptr<SharedCell<std::optional<Checker>>> slot) {
  auto guard = co_await slot->mutex.lock();
  // Takes the handle out under the lock, so a second stop finds nothing and leaves. The handle of
  // a checker that already ended may still be here.
  auto checker = std::exchange(slot->value, std::nullopt);
  if (!checker) co_return;
  // The lambda owns the signal until it has run. The terminal type is the one a spawned coroutine
  // reacts to by default. Posting does not wait, so the log line below can come before the checker
  // has ended.
  asio::post(checker->executor,
             [cancel = checker->cancel] { cancel->emit(asio::cancellation_type::terminal); });
  log::debug(kTarget, "🛑 Chat timeout checker task aborted");
}

asio::awaitable<void> TimeoutManager::run_chat_timeout_checker(
    runtime::Clock::duration timeout, std::shared_ptr<runtime::Clock> clock,
    std::shared_ptr<ChatModePredicate> is_chat_mode, std::shared_ptr<Activity> last_activity,
    std::shared_ptr<TimeoutCallback> on_timeout) {
  runtime::Interval ticks(*clock, std::chrono::seconds(5), runtime::MissedTicks::skip);
  for (;;) {
    co_await ticks.tick();
    // Asked before the time is looked at, so leaving chat mode ends the checker without calling
    // the callback.
    if (!(*is_chat_mode)()) {
      log::debug(kTarget, "🕐 Chat timeout checker stopping - no longer in chat mode");
      break;
    }
    auto guard = last_activity->mutex.try_lock();
    // A busy lock means the time is being written just now, so this round is skipped and the next
    // tick looks again.
    if (!guard) continue;
    // Strictly longer: with a 15 s time-out, activity at 0 and checks at 15 and 20, the one at 15
    // passes and the one at 20 fires.
    if (clock->now() - last_activity->value > timeout) {
      log::info(kTarget, "🕐 Chat mode {}-second timeout - stopping capture",
                whole_seconds(timeout));
      // Released before the callback, so that code it runs can take the activity lock, for example
      // to record activity or to start again.
      guard.reset();
      (*on_timeout)();
      break;
    }
  }
  log::debug(kTarget, "🕐 Chat timeout checker task completed");
}

}  // namespace desktop::services::transcription
