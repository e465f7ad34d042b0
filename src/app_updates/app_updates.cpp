/*
 * Runs update checks, reports their outcome and tells the page what the application can do. A
 * check goes through the updater, stores what it found in the shared pending update and returns
 * only the metadata. The background path wraps the same check: it skips while a capture runs,
 * sorts failures by log level and publishes the outcome on the event bus. At startup that path
 * runs after a short delay.
 */
#include "app_updates/app_updates.h"

#include "records/capture_state.h"
#include "runtime/clock.h"
#include "runtime/debug_text.h"
#include "runtime/log.h"
#include "services/event_bus/event_bus.h"

using desktop::records::UpdateMetadata;

namespace desktop::app_updates {
namespace {

constexpr std::string_view kTarget = "desktop_lib::app_updates";

// What the page may call, as the page is told; a constant of its own, not the dispatcher's table.
constexpr std::string_view kAdvertised[] = {
    "start_mixed_capture",
    "stop_mixed_capture",
    "get_transcript_segments",
    "check_for_updates",
    "install_update",
    "trigger_update",
    "get_version",
    "get_app_capabilities",
    "restart_app",
    "show_notification_window",
    "toggle_update_keepawake_state",
    "get_capture_state",
    "check_audio_permissions",
    "simulate_device_change",
    "set_transcriber_role",
    "pelda_send_state",
    "pelda_set_enabled",
    "consume_pending_deep_link",
    "consume_pending_auth_callback",
    "consume_pending_navigation",
    "ack_navigation_intent",
    "set_transcript_write_scope",
    "request_quit",
};

}  // namespace

// The readable text for each kind. Only the Updater kind carries a nested error, and without one
// the text is empty.
std::string AppUpdateError::message() const {
  switch (kind) {
    case Kind::Updater:
      return updater ? updater->message() : std::string();
    case Kind::NoPendingUpdate:
      return "there is no pending update";
    case Kind::InstallInProgress:
      return "install already in progress";
    case Kind::CaptureInProgress:
      return "cannot install update while a capture is in progress";
  }
  return {};
}

// The form for logs: it names the kind and, for Updater, wraps the nested error's own debug text
// in parentheses.
std::string AppUpdateError::debug() const {
  switch (kind) {
    case Kind::Updater:
      return "Updater(" + (updater ? updater->debug() : std::string()) + ")";
    case Kind::NoPendingUpdate:
      return "NoPendingUpdate";
    case Kind::InstallInProgress:
      return "InstallInProgress";
    case Kind::CaptureInProgress:
      return "CaptureInProgress";
  }
  return {};
}

boost::asio::awaitable<MetadataResult> check_for_updates(Updater& updater, PendingUpdate& pending) {
  log::info(kTarget, "Checking for updates...");
  auto checking = updater.check();
  auto checked = co_await std::move(checking);
  // A failed check returns before the pending update is touched, so an earlier find stays in
  // place.
  if (!checked) co_return Err(AppUpdateError::of(std::move(checked).error()));
  // The metadata is taken while the update is still here; the next step moves the update away.
  std::optional<UpdateMetadata> metadata;
  if (*checked) metadata = metadata_of(**checked);
  // Runs also when nothing was found, handing over an empty value so that an older find doesn't
  // outlive a newer check.
  pending.replace(std::move(*checked));
  if (metadata)
    log::info(kTarget, "Update available: {}", runtime::debug_value(metadata));
  else
    log::info(kTarget, "No updates available");
  co_return metadata;
}

// Chooses the level by cause: being offline is ordinary for a background check and goes to debug,
// other failures go to error. An Http error without its details matches neither special case and
// reaches the general line at the end.
void log_check_failure(const AppUpdateError& error) {
  const auto& updater = error.updater;
  if (error.kind == AppUpdateError::Kind::Updater && updater &&
      updater->kind == UpdaterError::Kind::Http && updater->http) {
    const auto& http = *updater->http;
    // Timeouts and failed connections mean no network; any other request failure is logged as an
    // error with the fuller debug text.
    if (http.timed_out || http.connect_failed)
      log::debug(kTarget, "Update check skipped (network unavailable): {}", http.message());
    else
      log::error(kTarget, "Update check failed (request error): {}", http.debug());
    return;
  }
  if (error.kind == AppUpdateError::Kind::Updater && updater &&
      updater->kind == UpdaterError::Kind::Network) {
    log::debug(kTarget, "Update check skipped (network error): {}", updater->detail);
    return;
  }
  log::error(kTarget, "Update check failed: {}", error.debug());
}

// Nothing is returned to the caller: every outcome ends in the log or on the bus. The inputs are
// taken by value, so the coroutine's frame keeps them across the await, after which the bus is
// still used.
boost::asio::awaitable<void> check_for_updates_with_tray(UpdateCheckInputs inputs) {
  log::debug(kTarget, "Running update check with tray/menu update");
  // A snapshot taken once, before the request; a capture that starts during the check doesn't stop
  // it.
  if (inputs.capture_state->copy().is_running) {
    log::info(kTarget, "Skipping update check: capture in progress");
    co_return;
  }
  // Both the finder and its result may be empty, and either case ends the check before any request
  // is made.
  auto pending = inputs.find_pending ? inputs.find_pending() : nullptr;
  if (!pending) {
    log::error(kTarget, "PendingUpdate state not found");
    co_return;
  }
  auto checking = check_for_updates(*inputs.updater, *pending);
  auto outcome = co_await std::move(checking);
  if (!outcome) {
    log_check_failure(outcome.error());
    co_return;
  }
  // From here the check has succeeded, and both branches publish. An empty event says that no
  // update exists, whereas a failed or skipped check publishes nothing.
  const auto& metadata = *outcome;
  if (metadata) {
    log::info(kTarget, "Update available: {} -> {}", metadata->current_version, metadata->version);
    (void)inputs.bus->publish(records::UpdateAvailable{metadata});
    log::debug(kTarget, "📡 Published UpdateAvailable event to EventBus");
  } else {
    (void)inputs.bus->publish(records::UpdateAvailable{std::nullopt});
    log::debug(kTarget, "📡 Published UpdateAvailable(None) event to EventBus");
  }
}

boost::asio::awaitable<void> startup_update_check(std::shared_ptr<runtime::Clock> clock,
                                                  UpdateCheckInputs inputs) {
  // The wait goes through the clock passed in, so a virtual clock can control it. The capture
  // state is read after the wait, so a capture begun in those five seconds still prevents the
  // check.
  co_await clock->sleep(std::chrono::seconds(5));
  auto run = check_for_updates_with_tray(std::move(inputs));
  co_await std::move(run);
}

nlohmann::ordered_json version_info(std::string_view version) {
  return {{"version", version}};
}

// An ordered object keeps the keys as inserted: commands, version, updaterAvailable. The commands
// follow the order of kAdvertised, and updaterAvailable is a constant, not the result of a check.
nlohmann::ordered_json app_capabilities(std::string_view version) {
  nlohmann::ordered_json commands = nlohmann::ordered_json::array();
  for (auto name : kAdvertised) commands.push_back(name);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["commands"] = std::move(commands);
  out["version"] = version;
  out["updaterAvailable"] = true;
  return out;
}

}  // namespace desktop::app_updates
