/*
 * Keeps the in-program listeners in a map behind one mutex and hands a payload to those registered
 * under exactly the given event name. Matching handlers are copied out under the lock and then
 * called in the order they were registered, since ids only grow.
 */
#include "services/pelda_ipc/desktop.h"

#include <vector>
#include <nlohmann/json.hpp>

namespace desktop::services::pelda_ipc {

std::uint64_t PeldaDesktop::listen(std::string event, Handler handler) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  listeners_[id] = {std::move(event), std::move(handler)};
  return id;
}

// An unknown id is ignored. A handler that a running notify_listeners has already copied may still
// be called after this returns.
void PeldaDesktop::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

std::size_t PeldaDesktop::listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

void PeldaDesktop::notify_listeners(std::string_view event, const nlohmann::json& payload) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_)
      if (listener.first == event) handlers.push_back(listener.second);
  }
  // Without the lock: a handler may listen or unlisten.
  for (const auto& handler : handlers) handler(payload);
}

}  // namespace desktop::services::pelda_ipc
