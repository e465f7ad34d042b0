// The companion overlay link as set-up wires it: the holder of the (optional) live link and the
// sink capture code sends overlay states through.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.h"
#include "services/pelda_ipc/pelda_sink.h"

namespace desktop::services::pelda_ipc {

class PeldaIpcCore;

// The live link, if any. Its users hold the lock for the whole of a send, so it is a mutex for
// coroutines: a slow write parks the waiting tasks instead of blocking runtime threads.
class PeldaCoreHolder {
 public:
  struct Locked {
    runtime::AsyncMutex::Guard guard;
    std::shared_ptr<PeldaIpcCore>* core;
    std::shared_ptr<PeldaIpcCore>& operator*() { return *core; }
    std::shared_ptr<PeldaIpcCore>* operator->() { return core; }
  };
  boost::asio::awaitable<Locked> lock();

 private:
  runtime::AsyncMutex mutex_;
  std::shared_ptr<PeldaIpcCore> core_;
};

// Sends through the held core; without a core, or while its link is down, sends nothing.
class IpcPeldaSink final : public PeldaSink {
 public:
  explicit IpcPeldaSink(std::shared_ptr<PeldaCoreHolder> holder) : holder_(std::move(holder)) {}

  boost::asio::awaitable<Status> send_state(PeldaState state, PeldaStatePayload payload) override;
  boost::asio::awaitable<std::optional<PeldaState>> current_state() override;
  boost::asio::awaitable<Result<bool>> send_state_if_current(PeldaState expected, PeldaState state,
                                                             PeldaStatePayload payload) override;

 private:
  std::shared_ptr<PeldaCoreHolder> holder_;
};

// Shuts the held core down while holding the holder; true when there was one.
boost::asio::awaitable<bool> send_pelda_terminate(std::shared_ptr<PeldaCoreHolder> holder);

}  // namespace desktop::services::pelda_ipc
