// The companion overlay link as set-up wires it: the holder of the (optional) live link, the sink
// capture code sends overlay states through, and the lifecycle that starts the overlay.
// Stand-ins until the overlay link lands: the holder stays empty, so the sink sends nothing and
// the exit has no overlay to terminate.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <boost/asio/awaitable.hpp>

#include "services/pelda_ipc/pelda_sink.h"

namespace desktop::services::pelda_ipc {

// One live link to the companion process.
class PeldaIpcCore {
 public:
  virtual ~PeldaIpcCore() = default;
  // Tells the overlay to terminate; its own write is bounded.
  virtual void shutdown() = 0;
};

// Lock it to reach the core; the link, the overlay commands and the exit all go through it.
class PeldaIpcCoreHolder {
 public:
  struct Locked {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<PeldaIpcCore>& core;
  };
  Locked lock() { return {std::unique_lock(mutex_), core_}; }

 private:
  std::mutex mutex_;
  std::shared_ptr<PeldaIpcCore> core_;
};

// Sends through the holder's core; without one it succeeds and sends nothing.
class HolderPeldaSink final : public PeldaSink {
 public:
  explicit HolderPeldaSink(std::shared_ptr<PeldaIpcCoreHolder> holder)
      : holder_(std::move(holder)) {}

  boost::asio::awaitable<Status> send_state(PeldaState, PeldaStatePayload) override {
    co_return Status{};
  }
  boost::asio::awaitable<Status> send_state_if_current(PeldaState, PeldaState,
                                                       PeldaStatePayload) override {
    co_return Status{};
  }
  boost::asio::awaitable<std::optional<PeldaState>> current_state() override {
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<PeldaIpcCoreHolder> holder_;
};

// Starts the overlay when the user's preference asks for it.
class PeldaLifecycle {
 public:
  explicit PeldaLifecycle(std::shared_ptr<PeldaIpcCoreHolder> holder)
      : holder_(std::move(holder)) {}
  boost::asio::awaitable<void> startup();

 private:
  std::shared_ptr<PeldaIpcCoreHolder> holder_;
};

// Shuts the held core down; true when there was one. Blocks while another user holds the lock.
bool send_pelda_terminate(PeldaIpcCoreHolder& holder);

}  // namespace desktop::services::pelda_ipc
