// The event bus over a broadcast channel that holds the last 256 events.
#pragma once

#include <cstddef>

#include "runtime/broadcast.h"
#include "services/event_bus/event_bus.h"

namespace desktop::services::event_bus {

class BroadcastEventBus : public EventBus {
 public:
  static constexpr std::size_t kCapacity = 256;

  BroadcastEventBus();

  bool publish(records::AppEvent event) override;
  std::unique_ptr<EventSubscription> subscribe() override;

 private:
  runtime::BroadcastSender<records::AppEvent> sender_;
};

}  // namespace desktop::services::event_bus
