/*
 * Installs an update by one of two routes. In the first, install_update makes its checks, sets the
 * install flag and hands the pending update to a callback; install_update_in_background then
 * downloads and installs it, clears the flag and reports through its sinks. In the second,
 * trigger_update makes the whole run in one awaited call, from the check for a newer version to
 * the restart, with check_and_install working under its deadline. Both routes share the atomic
 * flag, which has to be set before a download and cleared after it, or later installs are refused.
 */
#include "app_updates/update_install.h"

#include "records/capture_state.h"
#include "runtime/clock.h"
#include "runtime/debug_text.h"
#include "runtime/log.h"
#include "runtime/within.h"

namespace desktop::app_updates {
namespace {

constexpr std::string_view kTarget = "desktop_lib::app_updates";

std::string optional_debug(std::optional<std::uint64_t> total) {
  return total ? "Some(" + std::to_string(*total) + ")" : std::string("None");
}

}  // namespace

nlohmann::ordered_json DownloadEvent::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (kind) {
    case Kind::Started:
      out["event"] = "started";
      out["data"] = nlohmann::ordered_json::object();
      // The key is written even when the total is unknown; a default-made JSON value is null.
      out["data"]["contentLength"] =
          content_length ? nlohmann::ordered_json(*content_length) : nlohmann::ordered_json();
      break;
    case Kind::Progress:
      out["event"] = "progress";
      out["data"] = nlohmann::ordered_json::object();
      out["data"]["chunkLength"] = chunk_length;
      break;
    case Kind::Finished:
      out["event"] = "finished";
      break;
  }
  return out;
}

Result<void, AppUpdateError> install_update(PendingUpdate& pending, UpdateInstallFlag& flag,
                                            const records::CaptureState& capture,
                                            const std::function<void(Update)>& start) {
  using Kind = AppUpdateError::Kind;
  log::info(kTarget, "Starting update installation...");
  // Tested before the flag is touched, so this refusal has nothing to undo.
  if (capture.copy().is_running) {
    log::warn(kTarget, "Refusing to install update: capture in progress");
    return Err(AppUpdateError{Kind::CaptureInProgress, std::nullopt});
  }
  // Testing and setting in one atomic step lets just one of two simultaneous requests through. The
  // strong form matters, since the weak one may fail although the flag is clear.
  bool expected = false;
  if (!flag.installing.compare_exchange_strong(expected, true)) {
    log::warn(kTarget, "Install already in progress, ignoring duplicate request");
    return Err(AppUpdateError{Kind::InstallInProgress, std::nullopt});
  }
  // Taken only with the flag held, so a refused duplicate leaves the pending update in place. With
  // nothing to take, the flag has to be cleared here, because no task will run to do it.
  auto update = pending.take();
  if (!update) {
    flag.installing.store(false);
    return Err(AppUpdateError{Kind::NoPendingUpdate, std::nullopt});
  }
  // From here the started task answers for the flag; install_update_in_background clears it once
  // its download and installation are over.
  start(std::move(*update));
  log::info(kTarget, "Update installation started in background");
  return {};
}

boost::asio::awaitable<void> install_update_in_background(Update update,
                                                          std::shared_ptr<Updater> updater,
                                                          InstallSinks sinks,
                                                          std::shared_ptr<UpdateInstallFlag> flag,
                                                          bool restart_after,
                                                          std::shared_ptr<runtime::Clock> clock) {
  log::info(kTarget, "Update download starting in background thread...");
  // Shared on the heap because copying a std::function copies its captures: each copy of on_chunk
  // has to see the same flag, or Started could be sent twice.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto deadline = clock->now() + kInstallDeadline;

  DownloadProgress progress;
  progress.on_chunk = [send = sinks.send, started](std::size_t chunk,
                                                   std::optional<std::uint64_t> total) {
    // exchange returns the old value, so only the first chunk announces the start. Chunks of 4096
    // and 100 bytes out of 4196 give started (4196), progress (4096), progress (100).
    if (!started->exchange(true)) {
      send(DownloadEvent{DownloadEvent::Kind::Started, total, 0});
      log::info(kTarget, "Update download started, content length: {}", optional_debug(total));
    }
    send(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, chunk});
    log::trace(kTarget, "Downloaded chunk: {} bytes", chunk);
  };
  // HttpUpdater calls this once the body is complete and before it verifies the signature, so
  // Finished speaks for the download and not for the installation.
  progress.on_finish = [send = sinks.send] {
    send(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
    log::info(kTarget, "Update download finished");
  };

  // Only the deadline bounds the installation; no stall limit of its own.
  auto work = updater->download_and_install(update, std::move(progress), std::chrono::seconds(0));
  auto bounded = runtime::within(std::move(work), *clock, deadline);
  auto outcome = co_await std::move(bounded);
  // Cleared ahead of the reports below, so that a retry made in answer to a failure is not refused
  // as a duplicate.
  flag->installing.store(false);

  // An empty outcome means the deadline passed. The 5 minutes in the texts are kInstallDeadline's
  // 300 s written out, so the two have to change together.
  if (!outcome) {
    log::error(kTarget, "❌ Update installation timed out after 5 minutes");
    sinks.emit_failure("Update timed out after 5 minutes");
    co_return;
  }
  if (!outcome->ok()) {
    auto rendering = outcome->error().debug();
    log::error(kTarget, "❌ Update installation failed: {}", rendering);
    sinks.emit_failure(rendering);
    co_return;
  }
  log::info(kTarget, "✅ Update installed successfully");
  if (restart_after) {
    log::info(kTarget, "Restarting app after update installation...");
    sinks.restart();
  }
}

namespace {

using TriggerResult = Result<std::optional<bool>, AppUpdateError>;

// Releases the flag however the download ends, the deadline's cancellation included.
struct FlagHold {
  UpdateInstallFlag& flag;
  ~FlagHold() { flag.installing.store(false); }
};

// Answers false when nothing is newer and an empty optional after an installation. `installed` is
// set just before that last answer and is what tells trigger_update to restart.
boost::asio::awaitable<TriggerResult> check_and_install(Updater& updater,
                                                        const records::CaptureState& capture,
                                                        UpdateInstallFlag& flag,
                                                        std::shared_ptr<bool> installed) {
  auto checking = updater.check();
  auto checked = co_await std::move(checking);
  if (!checked) co_return Err(AppUpdateError::of(std::move(checked).error()));
  if (!*checked) {
    log::info(kTarget, "No updates available");
    co_return std::optional<bool>(false);
  }
  const Update& update = **checked;
  // Starting an installer ends the program: never while a capture runs.
  if (capture.copy().is_running)
    co_return Err(AppUpdateError{AppUpdateError::Kind::CaptureInProgress, std::nullopt});
  bool expected = false;
  if (!flag.installing.compare_exchange_strong(expected, true)) {
    log::warn(kTarget, "Install already in progress, ignoring duplicate request");
    co_return Err(AppUpdateError{AppUpdateError::Kind::InstallInProgress, std::nullopt});
  }
  // Built only after the flag was won; a hold made earlier would, on a refusal, clear the flag of
  // the install already running.
  FlagHold hold{flag};
  log::info(kTarget, "Update found, installing: {}", update.version);
  DownloadProgress progress;
  progress.on_chunk = [](std::size_t chunk, std::optional<std::uint64_t> total) {
    log::trace(kTarget, "Downloaded {} of {} bytes", chunk, optional_debug(total));
  };
  progress.on_finish = [] { log::info(kTarget, "Update download completed"); };
  auto installing = updater.download_and_install(update, std::move(progress), kTriggerStallLimit);
  auto done = co_await std::move(installing);
  if (!done) co_return Err(AppUpdateError::of(std::move(done).error()));
  *installed = true;
  co_return std::optional<bool>();
}

}  // namespace

boost::asio::awaitable<TriggerResult> trigger_update(Updater& updater,
                                                     const records::CaptureState& capture,
                                                     UpdateInstallFlag& flag, runtime::Clock& clock,
                                                     std::function<void()> restart) {
  log::info(kTarget, "trigger_update triggered");
  auto installed = std::make_shared<bool>(false);
  auto work = check_and_install(updater, capture, flag, installed);
  auto bounded = runtime::within(std::move(work), clock, clock.now() + kInstallDeadline);
  auto outcome = co_await std::move(bounded);
  if (!outcome) {
    log::error(kTarget, "❌ Update installation timed out after 5 minutes");
    co_return Err(AppUpdateError::of(
        UpdaterError::of(UpdaterError::Kind::Io, "Update timed out after 5 minutes")));
  }
  auto result = std::move(*outcome);
  if (result && *installed) {
    log::info(kTarget, "Update installed, restarting app...");
    restart();
  }
  co_return result;
}

}  // namespace desktop::app_updates
