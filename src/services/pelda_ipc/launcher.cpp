// PeldaProcessHost::start: the companion from the resource folder, then a link core for it.
#include <system_error>

#include "runtime/log.h"
#include "runtime/runtime.h"
#include "services/pelda_ipc/core.h"
#include "services/pelda_ipc/lifecycle_host.h"
#include "services/pelda_ipc/pelda_link.h"
#include "services/pelda_ipc/shell_bridge.h"
#include "services/pelda_ipc/desktop.h"

namespace desktop::services::pelda_ipc {

namespace {
constexpr std::string_view kTarget = "desktop_lib::services::pelda_ipc::launcher";
}

boost::asio::awaitable<Status> PeldaProcessHost::start() {
  if (!options_.launcher || !options_.pipes)
    co_return Err(std::string("No companion process or pipe on this platform"));
  auto resources = app_->resource_dir();
  if (!resources) co_return Err(resources.error());

  std::shared_ptr<PeldaProcess> process;
  {
    // process_lock_ covers only the change of process_; the local copy lets the launch below run
    // after the guard is gone.
    auto locking = process_lock_.lock();
    auto guard = co_await std::move(locking);
    // A process kept from an earlier start is stopped before its handle is replaced. If that stop
    // fails, process_ keeps the old one and the start ends here.
    if (process_) {
      auto stopping = process_->stop();
      if (auto stopped = co_await std::move(stopping); !stopped) co_return stopped;
    }
    auto path = pelda_binary_path(*resources);
    // Set before the binary is looked for, so after a failed start process_ can hold a process
    // that never launched, and a later start() or stop() will call stop() on it.
    process_ = std::make_shared<SidecarPeldaProcess>(options_.launcher, path);
    process = process_;
  }
  auto bridge = std::make_shared<PeldaShellBridge>(app_, options_.intent_store);

  auto path = pelda_binary_path(*resources);
  log::info(kTarget, "🔮 Pelda binary path: {}", path.string());
  std::error_code ec;
  // With the error_code form a failed lookup does not throw; it counts as a missing binary.
  if (!std::filesystem::exists(path, ec) || ec) {
    log::warn(kTarget, "⚠️ Pelda binary not found at {} (pelda features disabled)",
              path.string());
    co_return Err(fmt::format("Pelda binary not found at {}", path.string()));
  }

  auto transport = std::make_shared<PeldaTransport>(options_.pipes);
  if (auto launched = process->launch(); !launched) co_return launched;

  auto core = std::make_shared<PeldaIpcCore>(
      transport, bridge, process, capture_state_,
      PeldaCoreOptions{options_.clock, options_.runtime, options_.launcher->current_process_id()});
  // The handler takes the core as a weak pointer, so registering it does not keep the core alive.
  bridge->listen_dismiss(restore_on_dismiss(core, options_.runtime));

  std::shared_ptr<PeldaIpcCore> replaced;
  {
    auto locking = holder_->lock();
    auto held = co_await std::move(locking);
    // The new core goes in before the old one is shut down, and the holder's lock is released in
    // between, so senders need not wait for that shutdown.
    replaced = std::exchange(*held, core);
  }
  // A core left in the holder would keep reconnecting and relaunching: end it properly.
  if (replaced) {
    auto stopping = replaced->shutdown();
    if (auto stopped = co_await std::move(stopping); !stopped)
      log::warn(kTarget, "[PeldaIPC] Failed to stop the replaced pelda link: {}", stopped.error());
  }

  auto rt = options_.runtime.lock();
  if (!rt) co_return Err(std::string("runtime is gone"));
  // Spawned, not awaited: success here means the process was launched and the link task handed
  // over, not that the overlay has connected.
  rt->spawn(core->run());
  log::info(kTarget, "✅ Pelda IPC client started with auto-reconnect");
  co_return Status{};
}

}  // namespace desktop::services::pelda_ipc
