/*
 * Gives access to the shared link core under a coroutine lock and sends overlay states through it.
 * Each sink call keeps the holder locked until its result is ready, so sends run one at a time and
 * the core can't be swapped during one.
 */
#include "services/pelda_ipc/pelda_link.h"

#include "runtime/log.h"
#include "services/pelda_ipc/core.h"

namespace desktop::services::pelda_ipc {

namespace asio = boost::asio;

asio::awaitable<PeldaCoreHolder::Locked> PeldaCoreHolder::lock() {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  // The guard moves into the result, so the lock lasts as long as the caller keeps it; the core
  // pointer must not be used after that.
  co_return Locked{std::move(guard), &core_};
}

asio::awaitable<Status> IpcPeldaSink::send_state(PeldaState state, PeldaStatePayload payload) {
  auto locking = holder_->lock();
  auto held = co_await std::move(locking);
  auto core = *held;
  if (!core || !core->connected()) co_return Status{};
  auto sending = core->send_state(state, std::move(payload));
  co_return co_await std::move(sending);
}

asio::awaitable<std::optional<PeldaState>> IpcPeldaSink::current_state() {
  auto locking = holder_->lock();
  auto held = co_await std::move(locking);
  if (!*held) co_return std::nullopt;
  co_return (*held)->current_state();
}

asio::awaitable<Result<bool>> IpcPeldaSink::send_state_if_current(PeldaState expected,
                                                                  PeldaState state,
                                                                  PeldaStatePayload payload) {
  auto locking = holder_->lock();
  auto held = co_await std::move(locking);
  auto core = *held;
  if (!core || !core->connected()) co_return false;
  auto sending = core->send_state_if_current(expected, state, std::move(payload));
  co_return co_await std::move(sending);
}

asio::awaitable<bool> send_pelda_terminate(std::shared_ptr<PeldaCoreHolder> holder) {
  auto locking = holder->lock();
  auto held = co_await std::move(locking);
  auto core = *held;
  if (!core) co_return false;
  // The core stays in the holder after this, unlike in PeldaProcessHost::stop, and a failed
  // shutdown still answers true.
  auto stopping = core->shutdown();
  (void)co_await std::move(stopping);
  co_return true;
}

}  // namespace desktop::services::pelda_ipc
