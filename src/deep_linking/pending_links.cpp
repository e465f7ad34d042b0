#include "deep_linking/pending_links.h"

#include "runtime/log.h"
#include "services/event_bus/event_bus.h"
#include "shell/app.h"

namespace desktop::deep_linking {

Status init(shell::App& app) {
  if (!app.try_state<services::event_bus::EventBus>())
    return Err(std::string("EventBus must be managed before deep_linking::init() is called"));
  log::debug("desktop_lib::deep_linking", "Deep-link parsing not built yet; links are ignored");
  return {};
}

}  // namespace desktop::deep_linking
