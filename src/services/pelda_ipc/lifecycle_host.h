// Starts and stops the companion overlay: its process from the resource folder, and the link
// core that talks to it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <boost/asio/awaitable.hpp>

#include "platform/pipe.h"
#include "platform/process.h"
#include "services/pelda_ipc/desktop.h"
#include "runtime/async_mutex.h"
#include "runtime/result.h"

namespace desktop::records {
class CaptureState;
}  // namespace desktop::records
namespace desktop::runtime {
class Clock;
class Runtime;
}  // namespace desktop::runtime
namespace desktop::services::navigation_intent {
class NavigationIntentStore;
}

namespace desktop::services::pelda_ipc {

class PeldaCoreHolder;
class PeldaIpcCore;
class PeldaProcess;

// What the lifecycle drives.
class PeldaLifecycleHost {
 public:
  virtual ~PeldaLifecycleHost() = default;
  virtual boost::asio::awaitable<bool> is_running() = 0;
  virtual boost::asio::awaitable<Status> start() = 0;
  virtual boost::asio::awaitable<Status> stop() = 0;
};

// The companion relative to the resource folder.
std::filesystem::path pelda_binary_path(const std::filesystem::path& resource_dir);

struct PeldaHostOptions {
  std::shared_ptr<platform::ProcessLauncher> launcher;
  std::shared_ptr<platform::PipeConnector> pipes;
  std::shared_ptr<navigation_intent::NavigationIntentStore> intent_store;  // may be null
  std::shared_ptr<runtime::Clock> clock;
  std::weak_ptr<runtime::Runtime> runtime;
};

class PeldaProcessHost final : public PeldaLifecycleHost {
 public:
  PeldaProcessHost(std::shared_ptr<PeldaDesktop> app, std::shared_ptr<PeldaCoreHolder> holder,
                   std::shared_ptr<records::CaptureState> capture_state, PeldaHostOptions options);

  // True while a core is held, connected or not.
  boost::asio::awaitable<bool> is_running() override;
  boost::asio::awaitable<Status> start() override;
  boost::asio::awaitable<Status> stop() override;

 private:
  std::shared_ptr<PeldaDesktop> app_;
  std::shared_ptr<PeldaCoreHolder> holder_;
  std::shared_ptr<records::CaptureState> capture_state_;
  PeldaHostOptions options_;
  runtime::AsyncMutex process_lock_;
  std::shared_ptr<PeldaProcess> process_;  // under process_lock_
};

// The dismiss handler of a core: restores its capture state while the core still exists.
std::function<void()> restore_on_dismiss(std::weak_ptr<PeldaIpcCore> core,
                                         std::weak_ptr<runtime::Runtime> runtime);

}  // namespace desktop::services::pelda_ipc
