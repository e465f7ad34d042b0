// The overlay sink through which capture code shows its states on the companion overlay.
#pragma once

#include <optional>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"
#include "services/pelda_ipc/pelda_state.h"

namespace desktop::services::pelda_ipc {

class PeldaSink {
 public:
  virtual ~PeldaSink() = default;

  // Sends one state update when an overlay is connected; without one, succeeds and sends
  // nothing.
  virtual boost::asio::awaitable<Status> send_state(PeldaState state,
                                                    PeldaStatePayload payload) = 0;
  // The state last sent to the overlay, also after its connection was lost; none when no overlay
  // link exists or nothing was sent yet.
  virtual boost::asio::awaitable<std::optional<PeldaState>> current_state() = 0;
  // Sends only while the state last sent equals `expected` and answers whether it sent; not
  // connected, or another state last sent, answers false without sending.
  virtual boost::asio::awaitable<Result<bool>> send_state_if_current(PeldaState expected,
                                                                     PeldaState state,
                                                                     PeldaStatePayload payload) = 0;
};

}  // namespace desktop::services::pelda_ipc
