// The overlay link's reach into the desktop shell (events, the main window, the pending
// navigation, the dismiss listener) and the companion's child process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process.h"
#include "services/pelda_ipc/desktop.h"
#include "services/pelda_ipc/core.h"

namespace desktop::services::navigation_intent {
class NavigationIntentStore;
}

namespace desktop::services::pelda_ipc {

inline constexpr std::string_view PELDA_DISMISS_EVENT = "pelda_dismiss_internal";

class PeldaShellBridge final : public PeldaShell {
 public:
  // `intent_store` may be null: pending navigations are then dropped.
  PeldaShellBridge(std::shared_ptr<PeldaDesktop> app,
                   std::shared_ptr<navigation_intent::NavigationIntentStore> intent_store);

  void emit(std::string_view event, const nlohmann::json& payload) override;
  void focus_main_window() override;
  void store_pending_navigation(const std::string& intent_id,
                                const nlohmann::json& payload) override;
  void listen_dismiss(std::function<void()> handler) override;
  void unlisten_dismiss() override;

 private:
  std::shared_ptr<PeldaDesktop> app_;
  std::shared_ptr<navigation_intent::NavigationIntentStore> intent_store_;
  std::mutex mutex_;
  std::optional<std::uint64_t> dismiss_listener_;
};

// The companion as a child process. Once stopped it never launches again.
class SidecarPeldaProcess final : public PeldaProcess {
 public:
  SidecarPeldaProcess(std::shared_ptr<platform::ProcessLauncher> launcher,
                      std::filesystem::path executable);

  Status launch() override;
  // Blocks the calling thread while the child is killed and reaped.
  boost::asio::awaitable<Status> stop() override;
  std::optional<std::uint32_t> child_process_id() override;

 private:
  std::shared_ptr<platform::ProcessLauncher> launcher_;
  std::filesystem::path executable_;
  std::mutex mutex_;
  std::unique_ptr<platform::ChildProcess> child_;
  bool stopped_ = false;
};

}  // namespace desktop::services::pelda_ipc
