// Installing an update: the install command's refusals, the background installation task with
// its progress messages and deadline, and the one-call check-download-install command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_updates/app_updates.h"

namespace desktop::records {
class CaptureState;
}  // namespace desktop::records
namespace desktop::runtime {
class Clock;
}

namespace desktop::app_updates {

inline constexpr std::chrono::seconds kInstallDeadline{300};
inline constexpr std::chrono::seconds kTriggerStallLimit{120};

// The installation's progress message: {"event": "started", "data": {"contentLength": n|null}},
// {"event": "progress", "data": {"chunkLength": n}}, {"event": "finished"}.
struct DownloadEvent {
  enum class Kind : std::uint8_t { Started, Progress, Finished };
  Kind kind = Kind::Finished;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress

  nlohmann::ordered_json to_json() const;
};

// Where the installation task reports to.
struct InstallSinks {
  // The page's channel; a failed send is ignored.
  std::function<void(const DownloadEvent&)> send;
  // "update_install_failed" to the window "main" with this text; a failed emit is ignored.
  std::function<void(std::string payload)> emit_failure;
  std::function<void()> restart;
};

// The command's checks, in order: no capture, the flag set from clear, an update to take. On
// success the update is handed to `start` (which spawns the task) and the flag stays set.
Result<void, AppUpdateError> install_update(PendingUpdate& pending, UpdateInstallFlag& flag,
                                            const records::CaptureState& capture,
                                            const std::function<void(Update)>& start);

// Downloads, verifies and installs within 300 s of `clock`, clearing `flag` before anything is
// done with the outcome.
boost::asio::awaitable<void> install_update_in_background(Update update,
                                                          std::shared_ptr<Updater> updater,
                                                          InstallSinks sinks,
                                                          std::shared_ptr<UpdateInstallFlag> flag,
                                                          bool restart_after,
                                                          std::shared_ptr<runtime::Clock> clock);

// Check, download, install, restart, all within 300 s of `clock`. false when nothing is newer;
// nothing once the restart has been asked for (the page gets no answer then). The download holds
// `flag` as install_update's does, so that only one of the two runs at a time.
boost::asio::awaitable<Result<std::optional<bool>, AppUpdateError>> trigger_update(
    Updater& updater, const records::CaptureState& capture, UpdateInstallFlag& flag,
    runtime::Clock& clock, std::function<void()> restart);

}  // namespace desktop::app_updates
