#include "services/pelda_ipc/pelda_link.h"

#include "runtime/log.h"

namespace desktop::services::pelda_ipc {

boost::asio::awaitable<void> PeldaLifecycle::startup() {
  log::debug("desktop_lib::services::pelda_ipc", "Companion overlay not built yet; not started");
  co_return;
}

bool send_pelda_terminate(PeldaIpcCoreHolder& holder) {
  auto locked = holder.lock();
  if (!locked.core) return false;
  locked.core->shutdown();
  return true;
}

}  // namespace desktop::services::pelda_ipc
