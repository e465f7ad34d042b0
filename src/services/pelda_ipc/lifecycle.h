// Whether the companion overlay runs: the user's preference and the feature flag decide, read
// remotely with a bound and retried with a growing back-off; every decision has a generation and
// pending work gives way to a newer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.h"
#include "runtime/result.h"
#include "runtime/watch.h"

namespace desktop::runtime {
class Clock;
class Runtime;
}  // namespace desktop::runtime
namespace desktop::services::api_client {
class ApiClient;
}

namespace desktop::services::pelda_ipc {

class PeldaLifecycleHost;

class PeldaPreferenceSource {
 public:
  virtual ~PeldaPreferenceSource() = default;
  // Whether the user wants the overlay.
  virtual boost::asio::awaitable<Result<bool>> fetch_enabled() = 0;
  // Whether the overlay feature is available to the user.
  virtual boost::asio::awaitable<Result<bool>> fetch_available() = 0;
};

class ApiPreferenceSource final : public PeldaPreferenceSource {
 public:
  explicit ApiPreferenceSource(std::shared_ptr<api_client::ApiClient> api) : api_(std::move(api)) {}
  boost::asio::awaitable<Result<bool>> fetch_enabled() override;
  // The flag "pelda_notifications_enabled"; false when absent.
  boost::asio::awaitable<Result<bool>> fetch_available() override;

 private:
  std::shared_ptr<api_client::ApiClient> api_;
};

class PeldaLifecycle : public std::enable_shared_from_this<PeldaLifecycle> {
 public:
  static constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(10);
  static constexpr auto FIRST_BACKOFF = std::chrono::seconds(1);
  static constexpr auto MAX_BACKOFF = std::chrono::seconds(30);

  enum class Outcome { Settled, AvailabilityUnknown, HostFailed };
  struct ApplyOutcome {
    Outcome kind = Outcome::Settled;
    std::string text;
  };

  PeldaLifecycle(std::shared_ptr<PeldaPreferenceSource> preferences,
                 std::shared_ptr<PeldaLifecycleHost> host, std::shared_ptr<runtime::Clock> clock,
                 std::weak_ptr<runtime::Runtime> runtime);

  // Records the wish; a changed one starts a new generation. Answers the current generation.
  std::uint64_t set_desired(bool enabled);
  // True when a newer generation wants the overlay off.
  bool is_superseded(std::uint64_t generation) const;
  std::uint64_t generation() const;
  std::optional<bool> desired() const;

  // The read's answer, none when superseded first, or "Pelda {label} request timed out".
  boost::asio::awaitable<Result<std::optional<bool>>> with_request_timeout(
      std::string_view label, std::uint64_t generation, boost::asio::awaitable<Result<bool>> read);
  boost::asio::awaitable<ApplyOutcome> apply_availability(std::uint64_t generation, bool enabled);
  // Starts the availability retry for this generation unless one runs or it is no longer current.
  void ensure_reconciler(bool enabled, std::uint64_t generation);

  // The body of pelda_set_enabled.
  boost::asio::awaitable<Status> set_enabled(bool enabled);
  // The start-up decision: the preference (retried), then the flag.
  boost::asio::awaitable<Status> startup();

 private:
  boost::asio::awaitable<void> availability_retry(std::weak_ptr<PeldaLifecycle> self,
                                                  runtime::WatchReceiver<std::uint64_t> watch,
                                                  std::uint64_t generation, bool enabled);
  // Completes once the generation differs from `generation`, or the sender is gone.
  static boost::asio::awaitable<void> generation_leaves(runtime::WatchReceiver<std::uint64_t> watch,
                                                        std::uint64_t generation);

  std::shared_ptr<PeldaPreferenceSource> preferences_;
  std::shared_ptr<PeldaLifecycleHost> host_;
  std::shared_ptr<runtime::Clock> clock_;
  std::weak_ptr<runtime::Runtime> runtime_;
  runtime::WatchSender<std::uint64_t> generation_tx_{0};
  mutable std::mutex state_mutex_;
  std::uint64_t generation_ = 0;
  std::optional<bool> desired_;
  runtime::AsyncMutex apply_lock_;
  std::mutex reconciler_mutex_;
  std::optional<std::uint64_t> reconciler_generation_;
};

}  // namespace desktop::services::pelda_ipc
