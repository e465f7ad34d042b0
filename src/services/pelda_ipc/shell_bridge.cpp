/*
 * Carries the overlay link's requests into the desktop shell and manages the companion's child
 * process. Window and event work is posted to the main thread, and its failures are logged there
 * instead of being returned. The process half reports failures as a Status; its mutex covers the
 * child handle and the stopped flag together, so launch and stop cannot interleave.
 */
#include "services/pelda_ipc/shell_bridge.h"

#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "services/navigation_intent/navigation_intent_store.h"
#include "services/pelda_ipc/desktop.h"

namespace desktop::services::pelda_ipc {

namespace {
constexpr std::string_view kTarget = "desktop_lib::services::pelda_ipc::shell_bridge";
}

PeldaShellBridge::PeldaShellBridge(
    std::shared_ptr<PeldaDesktop> app,
    std::shared_ptr<navigation_intent::NavigationIntentStore> intent_store)
    : app_(std::move(app)), intent_store_(std::move(intent_store)) {}

void PeldaShellBridge::emit(std::string_view event, const nlohmann::json& payload) {
  // The closure owns copies of the name and payload, since the caller's may be gone by the time it
  // runs. It captures app_ instead of `this`, so it does not depend on the bridge still existing.
  app_->run_on_main([app = app_, name = std::string(event), payload] {
    if (auto sent = app->emit_all(name, payload); !sent)
      log::error(kTarget, "[PeldaIPC] Failed to emit {}: {}", name, sent.error());
  });
}

void PeldaShellBridge::focus_main_window() {
  app_->run_on_main([app = app_] {
    using Action = PeldaDesktop::WindowAction;
    if (!app->has_window("main")) {
      log::error(kTarget, "[PeldaIPC] Main window not found, cannot focus");
      return;
    }
    // Show and Unminimize come before Focus so that the window is visible when it takes focus. A
    // failed step does not stop the ones after it.
    if (auto done = app->window_action("main", Action::Show); !done)
      log::warn(kTarget, "[PeldaIPC] Failed to show main window: {}", done.error());
    if (auto done = app->window_action("main", Action::Unminimize); !done)
      log::warn(kTarget, "[PeldaIPC] Failed to unminimize main window: {}", done.error());
    if (auto done = app->window_action("main", Action::Focus); !done)
      log::error(kTarget, "[PeldaIPC] Failed to focus main window: {}", done.error());
    log::info(kTarget, "[PeldaIPC] Focused main window");
  });
}

void PeldaShellBridge::store_pending_navigation(const std::string& intent_id,
                                                const nlohmann::json& payload) {
  if (intent_store_) intent_store_->set(intent_id, payload);
}

void PeldaShellBridge::listen_dismiss(std::function<void()> handler) {
  auto id = app_->listen(std::string(PELDA_DISMISS_EVENT),
                         [handler = std::move(handler)](const nlohmann::json&) { handler(); });
  {
    // The lock covers only the id, not the call into the desktop. One id is kept, so call
    // unlisten_dismiss before listening again.
    std::lock_guard lock(mutex_);
    dismiss_listener_ = id;
  }
  log::info(kTarget, "[PeldaIPC] Event listeners set up");
}

void PeldaShellBridge::unlisten_dismiss() {
  std::optional<std::uint64_t> id;
  {
    std::lock_guard lock(mutex_);
    // Taking the id out under the lock lets one caller remove the listener; a repeated or
    // concurrent call finds nothing and does nothing.
    id = std::exchange(dismiss_listener_, std::nullopt);
  }
  if (id) app_->unlisten(*id);
}

SidecarPeldaProcess::SidecarPeldaProcess(std::shared_ptr<platform::ProcessLauncher> launcher,
                                         std::filesystem::path executable)
    : launcher_(std::move(launcher)), executable_(std::move(executable)) {}

Status SidecarPeldaProcess::launch() {
  std::lock_guard lock(mutex_);
  if (stopped_) return {};
  // A child that is still running counts as success, and one that has ended is replaced below. If
  // its status cannot be read, no second process is started.
  if (child_) {
    auto ended = child_->try_wait();
    if (!ended) return Err(ended.error());
    if (!*ended) return {};
  }
  auto started = launcher_->start(executable_, {});
  if (!started) return Err(fmt::format("Launch Pelda: {}", started.error()));
  child_ = std::move(started).value();
  return {};
}

boost::asio::awaitable<Status> SidecarPeldaProcess::stop() {
  std::lock_guard lock(mutex_);
  // Set before anything can fail, so even a failed stop prevents later launches. The mutex is held
  // throughout, which works because the body never suspends; a co_await added here could resume on
  // another thread with the lock held.
  stopped_ = true;
  if (!child_) co_return Status{};
  auto ended = child_->try_wait();
  if (!ended) co_return Err(ended.error());
  if (!*ended) {
    if (auto killed = child_->kill(); !killed)
      co_return Err(fmt::format("Stop Pelda: {}", killed.error()));
  }
  // A child that ended by itself skips the kill but is still reaped. On an error child_ is kept,
  // so stop can be tried again.
  if (auto reaped = child_->wait(); !reaped)
    co_return Err(fmt::format("Reap Pelda: {}", reaped.error()));
  child_.reset();
  co_return Status{};
}

std::optional<std::uint32_t> SidecarPeldaProcess::child_process_id() {
  std::lock_guard lock(mutex_);
  // The id stays available after the child exits by itself, until stop reaps it or launch replaces
  // it, so a value does not prove that it is running.
  if (!child_) return std::nullopt;
  return child_->id();
}

}  // namespace desktop::services::pelda_ipc
