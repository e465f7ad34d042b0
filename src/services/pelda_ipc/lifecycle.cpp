/*
 * Decides whether the overlay host runs and carries that decision out. A wish from set_enabled, or
 * the stored preference read by startup under generation 0, goes to apply_availability, which
 * reads the feature flag and then starts or stops the host under apply_lock_. When the flag can't
 * be read, a background retry takes over for that generation. The generation is checked again
 * after waits, and its watch channel wakes sleeping or reading tasks, so older work gives way to a
 * newer wish.
 */
#include "services/pelda_ipc/lifecycle.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "services/api_client/api_client.h"
#include "services/pelda_ipc/lifecycle_host.h"

namespace desktop::services::pelda_ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "desktop_lib::services::pelda_ipc::lifecycle";

// Default-constructible, as a branch of a select must be.
struct ReadAnswer {
  std::optional<Result<bool>> result;
};

// The answer goes through named locals: g++ 12 builds an aggregate straight from a co_await
// with the string's inline buffer still pointing into this frame, freed once it returns.
asio::awaitable<ReadAnswer> answer_of(asio::awaitable<Result<bool>> read) {
  auto result = co_await std::move(read);
  ReadAnswer answer;
  answer.result = std::move(result);
  co_return answer;
}

// Starting from 1 s the waits run 2, 4, 8, 16 and then 30, because 32 is cut to MAX_BACKOFF.
std::chrono::seconds doubled(std::chrono::seconds backoff) {
  return std::min(backoff * 2, PeldaLifecycle::MAX_BACKOFF);
}

}  // namespace

asio::awaitable<Result<bool>> ApiPreferenceSource::fetch_enabled() {
  auto reading = api_->get_pelda_preferences();
  auto enabled = co_await std::move(reading);
  if (!enabled) co_return Err(enabled.error().message);
  co_return *enabled;
}

asio::awaitable<Result<bool>> ApiPreferenceSource::fetch_available() {
  auto reading = api_->get_feature_flags();
  auto flags = co_await std::move(reading);
  if (!flags) co_return Err(flags.error().message);
  co_return flags->is_on("pelda_notifications_enabled");
}

PeldaLifecycle::PeldaLifecycle(std::shared_ptr<PeldaPreferenceSource> preferences,
                               std::shared_ptr<PeldaLifecycleHost> host,
                               std::shared_ptr<runtime::Clock> clock,
                               std::weak_ptr<runtime::Runtime> runtime)
    : preferences_(std::move(preferences)),
      host_(std::move(host)),
      clock_(std::move(clock)),
      runtime_(std::move(runtime)) {}

// An unset desired_ differs from both values, so the first call starts generation 1 even for
// false; a repeated false stays at 1, and true then gives 2. Sending under state_mutex_ keeps the
// published generations in order.
std::uint64_t PeldaLifecycle::set_desired(bool enabled) {
  std::lock_guard lock(state_mutex_);
  if (desired_ != enabled) {
    ++generation_;
    desired_ = enabled;
    generation_tx_.send(generation_);
  }
  return generation_;
}

// A newer generation that wants the overlay on does not count, as a host started for the old one
// serves it too.
bool PeldaLifecycle::is_superseded(std::uint64_t generation) const {
  std::lock_guard lock(state_mutex_);
  return generation != generation_ && desired_ == false;
}

std::uint64_t PeldaLifecycle::generation() const {
  std::lock_guard lock(state_mutex_);
  return generation_;
}

std::optional<bool> PeldaLifecycle::desired() const {
  std::lock_guard lock(state_mutex_);
  return desired_;
}

asio::awaitable<void> PeldaLifecycle::generation_leaves(runtime::WatchReceiver<std::uint64_t> watch,
                                                        std::uint64_t generation) {
  // The value is tested before waiting, so a change made before this coroutine first runs ends it
  // at once.
  while (watch.get() == generation) {
    auto changing = watch.changed();
    if (!co_await std::move(changing)) co_return;
  }
}

asio::awaitable<Result<std::optional<bool>>> PeldaLifecycle::with_request_timeout(
    std::string_view label, std::uint64_t generation, asio::awaitable<Result<bool>> read) {
  // Subscribing before the comparison means a change that comes right after it is still seen by
  // the watch.
  auto watch = generation_tx_.subscribe();
  if (watch.get() != generation) co_return std::optional<bool>();
  auto leaving = generation_leaves(watch, generation);
  auto answering = answer_of(std::move(read));
  auto expiring = clock_->sleep(REQUEST_TIMEOUT);
  // The first branch to finish cancels the others; the index tells which it was: 0 a newer
  // generation, 1 the answer, 2 the timeout.
  auto first = co_await (std::move(leaving) || std::move(answering) || std::move(expiring));
  // A newer decision wins over an answer that came at the same time.
  if (first.index() == 0 || this->generation() != generation) co_return std::optional<bool>();
  if (first.index() == 2) co_return Err(fmt::format("Pelda {} request timed out", label));
  auto& answer = *std::get<1>(first).result;
  if (!answer) co_return Err(answer.error());
  co_return std::optional<bool>(*answer);
}

asio::awaitable<PeldaLifecycle::ApplyOutcome> PeldaLifecycle::apply_availability(
    std::uint64_t generation, bool enabled) {
  if (this->generation() != generation) co_return ApplyOutcome{};
  bool target = false;
  if (enabled) {
    {
      // This guard ends before the remote read, so a switch-off need not wait behind a request
      // that may take 10 seconds.
      auto locking = apply_lock_.lock();
      auto guard = co_await std::move(locking);
      if (this->generation() != generation) co_return ApplyOutcome{};
      auto checking = host_->is_running();
      if (co_await std::move(checking)) co_return ApplyOutcome{};
    }
    auto reading =
        with_request_timeout("availability", generation, preferences_->fetch_available());
    auto available = co_await std::move(reading);
    if (!available) co_return ApplyOutcome{Outcome::AvailabilityUnknown, available.error()};
    // An empty answer means a newer generation came during the read; that one now decides about
    // the host.
    if (!*available) co_return ApplyOutcome{};
    target = **available;
  }

  auto locking = apply_lock_.lock();
  auto guard = co_await std::move(locking);
  // Both the read and the wait for the lock take time, so the generation and the running state are
  // checked again before acting.
  if (this->generation() != generation) co_return ApplyOutcome{};
  if (target) {
    auto checking = host_->is_running();
    if (co_await std::move(checking)) co_return ApplyOutcome{};
    auto starting = host_->start();
    if (auto started = co_await std::move(starting); !started)
      co_return ApplyOutcome{Outcome::HostFailed, started.error()};
    // The wish may change while the host starts. If generation 3 is starting and a switch-off
    // makes it 4, is_superseded(3) is true and control falls through to stop the host just
    // started. If the wish is on again by generation 5, the host stays.
    if (!is_superseded(generation)) co_return ApplyOutcome{};
  }
  auto stopping = host_->stop();
  if (auto stopped = co_await std::move(stopping); !stopped)
    co_return ApplyOutcome{Outcome::HostFailed, stopped.error()};
  co_return ApplyOutcome{};
}

void PeldaLifecycle::ensure_reconciler(bool enabled, std::uint64_t generation) {
  std::lock_guard lock(reconciler_mutex_);
  if (reconciler_generation_ == generation) return;
  if (this->generation() != generation) return;
  auto rt = runtime_.lock();
  if (!rt) return;
  // Recorded under the mutex before spawning, so two calls for one generation can't start two
  // retries.
  reconciler_generation_ = generation;
  rt->spawn(availability_retry(weak_from_this(), generation_tx_.subscribe(), generation, enabled));
}

asio::awaitable<void> PeldaLifecycle::availability_retry(
    std::weak_ptr<PeldaLifecycle> weak, runtime::WatchReceiver<std::uint64_t> watch,
    std::uint64_t generation, bool enabled) {
  auto backoff = FIRST_BACKOFF;
  auto clock = clock_;
  for (;;) {
    auto leaving = generation_leaves(watch, generation);
    auto waiting = clock->sleep(backoff);
    auto first = co_await (std::move(leaving) || std::move(waiting));
    if (first.index() == 0) break;
    // The strong pointer lasts for one attempt only; a retry that is sleeping does not keep the
    // lifecycle alive.
    auto self = weak.lock();
    if (!self) co_return;
    if (self->generation() != generation) break;
    auto applying = self->apply_availability(generation, enabled);
    auto outcome = co_await std::move(applying);
    // Settled also covers an attempt that was superseded, so the retry ends in that case too.
    if (outcome.kind == Outcome::Settled) break;
    if (outcome.kind == Outcome::HostFailed) {
      log::warn(kTarget, "Pelda launch retry failed: {}", outcome.text);
      break;
    }
    log::warn(kTarget, "Pelda availability retry deferred: {}", outcome.text);
    backoff = doubled(backoff);
  }
  if (auto self = weak.lock()) {
    std::lock_guard lock(self->reconciler_mutex_);
    // A newer generation may have recorded its own retry by now; clearing the field without this
    // test would let a second one start beside it.
    if (self->reconciler_generation_ == generation) self->reconciler_generation_.reset();
  }
}

asio::awaitable<Status> PeldaLifecycle::set_enabled(bool enabled) {
  auto generation = set_desired(enabled);
  auto applying = apply_availability(generation, enabled);
  auto outcome = co_await std::move(applying);
  if (outcome.kind == Outcome::AvailabilityUnknown) {
    // The caller gets the error at once, while the retry goes on in the background.
    if (this->generation() == generation) ensure_reconciler(enabled, generation);
    co_return Err(outcome.text);
  }
  if (outcome.kind == Outcome::HostFailed) co_return Err(outcome.text);
  co_return Status{};
}

asio::awaitable<Status> PeldaLifecycle::startup() {
  auto self = shared_from_this();
  auto backoff = FIRST_BACKOFF;
  bool enabled = false;
  for (;;) {
    // Generation 0 lasts until the first set_desired call. From then on an explicit wish outranks
    // the stored preference, and start-up ends with success.
    if (generation() != 0) co_return Status{};
    auto reading = with_request_timeout("preference", 0, preferences_->fetch_enabled());
    auto preference = co_await std::move(reading);
    if (preference) {
      // Empty means superseded, not switched off; a preference of false goes on to
      // apply_availability, which stops the host.
      if (!*preference) co_return Status{};
      enabled = **preference;
      break;
    }
    log::warn(kTarget, "Pelda startup deferred until preferences can be read: {}",
              preference.error());
    auto leaving = generation_leaves(generation_tx_.subscribe(), 0);
    auto waiting = clock_->sleep(backoff);
    auto first = co_await (std::move(leaving) || std::move(waiting));
    if (first.index() == 0 || generation() != 0) co_return Status{};
    backoff = doubled(backoff);
  }
  auto applying = apply_availability(0, enabled);
  auto outcome = co_await std::move(applying);
  if (outcome.kind == Outcome::HostFailed) co_return Err(outcome.text);
  if (outcome.kind == Outcome::AvailabilityUnknown) {
    if (generation() == 0) ensure_reconciler(enabled, 0);
    co_return Err(outcome.text);
  }
  co_return Status{};
}

}  // namespace desktop::services::pelda_ipc
