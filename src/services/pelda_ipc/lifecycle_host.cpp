/*
 * Answers whether a link core is held, stops the overlay and builds the dismiss handler. The
 * holder decides what counts as running, while process_ is the fallback for a stop when no core is
 * held. The two locks are taken one after the other here, not nested.
 */
#include "services/pelda_ipc/lifecycle_host.h"

#include "runtime/log.h"
#include "runtime/runtime.h"
#include "services/pelda_ipc/core.h"
#include "services/pelda_ipc/pelda_link.h"

namespace desktop::services::pelda_ipc {

std::filesystem::path pelda_binary_path(const std::filesystem::path& resource_dir) {
#ifdef _WIN32
  return resource_dir / "binaries" / "KestrumNative.exe";
#else
  return resource_dir / "binaries" / "KestrumNative";
#endif
}

PeldaProcessHost::PeldaProcessHost(std::shared_ptr<PeldaDesktop> app,
                                   std::shared_ptr<PeldaCoreHolder> holder,
                                   std::shared_ptr<records::CaptureState> capture_state,
                                   PeldaHostOptions options)
    : app_(std::move(app)),
      holder_(std::move(holder)),
      capture_state_(std::move(capture_state)),
      options_(std::move(options)) {}

boost::asio::awaitable<bool> PeldaProcessHost::is_running() {
  auto locking = holder_->lock();
  auto held = co_await std::move(locking);
  co_return *held != nullptr;
}

boost::asio::awaitable<Status> PeldaProcessHost::stop() {
  std::shared_ptr<PeldaIpcCore> core;
  {
    auto locking = holder_->lock();
    auto held = co_await std::move(locking);
    // Emptied under the lock but shut down after its release, so is_running() already answers
    // false while the shutdown goes on, and a second stop() can't take the same core.
    core = std::exchange(*held, nullptr);
  }
  if (core) {
    auto stopping = core->shutdown();
    co_return co_await std::move(stopping);
  }
  // Without a core there may still be a process, for example from a start() that failed before its
  // core reached the holder.
  auto locking = process_lock_.lock();
  auto guard = co_await std::move(locking);
  if (!process_) co_return Status{};
  auto stopping = process_->stop();
  co_return co_await std::move(stopping);
}

namespace {
// Taking the shared pointer by value keeps the core alive in the coroutine frame until the restore
// ends.
boost::asio::awaitable<void> restore(std::shared_ptr<PeldaIpcCore> core) {
  co_await core->restore_capture_state();
}
}  // namespace

std::function<void()> restore_on_dismiss(std::weak_ptr<PeldaIpcCore> core,
                                         std::weak_ptr<runtime::Runtime> runtime) {
  return [core = std::move(core), runtime = std::move(runtime)] {
    auto live = core.lock();
    auto rt = runtime.lock();
    if (!live || !rt) return;
    rt->spawn(restore(std::move(live)));
  };
}

}  // namespace desktop::services::pelda_ipc
