// What start-up, the scheduler, the menus and the commands hold of self-update: the update found
// by the last check, the install-in-progress flag, the check flow and its failure lines, and the
// version answers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "records/update_metadata.h"
#include "app_updates/updater.h"

namespace desktop::records {
class CaptureState;
}  // namespace desktop::records
namespace desktop::runtime {
class Clock;
}
namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::app_updates {

// The update found by the last successful check. The lock is held only to replace or take.
class PendingUpdate {
 public:
  void replace(std::optional<Update> update) {
    std::lock_guard lock(mutex_);
    update_ = std::move(update);
  }
  std::optional<Update> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(update_, std::nullopt);
  }
  bool holds() const {
    std::lock_guard lock(mutex_);
    return update_.has_value();
  }
  std::optional<std::string> held_version() const {
    std::lock_guard lock(mutex_);
    return update_ ? std::optional<std::string>(update_->version) : std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Update> update_;
};

// Set while an install runs; the run-event handler only reads it.
struct UpdateInstallFlag {
  std::atomic<bool> installing{false};
};

struct AppUpdateError {
  enum class Kind : std::uint8_t { Updater, NoPendingUpdate, InstallInProgress, CaptureInProgress };
  Kind kind = Kind::Updater;
  std::optional<UpdaterError> updater;  // Kind::Updater

  static AppUpdateError of(UpdaterError error) { return {Kind::Updater, std::move(error)}; }

  // What the page is told: the updater's own message, or the variant's text.
  std::string message() const;
  // The variant name, for Updater followed by the updater's rendering in parentheses.
  std::string debug() const;
};

using MetadataResult = Result<std::optional<records::UpdateMetadata>, AppUpdateError>;

// The check procedure shared by the flow and the command: check, store the result in
// `pending` (the update or nothing), log the outcome.
boost::asio::awaitable<MetadataResult> check_for_updates(Updater& updater, PendingUpdate& pending);

// What one run of the check flow gets.
struct UpdateCheckInputs {
  std::shared_ptr<Updater> updater;
  // The managed-state look-up; null when PendingUpdate is not registered.
  std::function<std::shared_ptr<PendingUpdate>()> find_pending;
  std::shared_ptr<services::event_bus::EventBus> bus;
  std::shared_ptr<records::CaptureState> capture_state;
};

// The flow of the start-up, menu and hourly triggers: skipped while a capture runs; publishes
// UpdateAvailable after a success; every failure ends in one classified line.
boost::asio::awaitable<void> check_for_updates_with_tray(UpdateCheckInputs inputs);

// The flow's line for a failed check.
void log_check_failure(const AppUpdateError& error);

// Waits 5 s, then runs the flow once.
boost::asio::awaitable<void> startup_update_check(std::shared_ptr<runtime::Clock> clock,
                                                  UpdateCheckInputs inputs);

// {"version": "..."}
nlohmann::ordered_json version_info(std::string_view version);
// {"commands": [23 names], "version": "...", "updaterAvailable": true}, keys in this order.
nlohmann::ordered_json app_capabilities(std::string_view version);

}  // namespace desktop::app_updates
