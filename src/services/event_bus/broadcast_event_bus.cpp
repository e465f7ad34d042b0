/*
 * Fits a runtime broadcast channel to the event bus interface: the bus keeps the sending end, and
 * each subscribe wraps a new receiver in its own subscription. Published events go into the
 * channel, and the subscription turns what it reads there, a value, a lag or the end, into the
 * optional events its interface promises.
 */
#include "services/event_bus/broadcast_event_bus.h"

using desktop::records::AppEvent;
using desktop::records::EventsMissed;

namespace desktop::services::event_bus {

namespace {

class BroadcastSubscription : public EventSubscription {
 public:
  explicit BroadcastSubscription(runtime::BroadcastReceiver<AppEvent> receiver)
      : receiver_(std::move(receiver)) {}

  boost::asio::awaitable<std::optional<AppEvent>> recv() override {
    auto result = co_await receiver_.recv();
    if (auto* event = result.value()) co_return std::move(*event);
    // A lag is delivered as an event of its own, so the subscriber learns of the gap: with 300
    // events unread and room for 256, it reports 44 missed.
    if (auto* lagged = result.lagged()) co_return AppEvent{EventsMissed{lagged->missed}};
    co_return std::nullopt;
  }

  std::optional<AppEvent> try_recv() override {
    auto result = receiver_.try_recv();
    // An empty optional means nothing waits now; a result with neither value nor lag means the
    // channel has ended. Both come out as nullopt.
    if (!result) return std::nullopt;
    if (auto* event = result->value()) return std::move(*event);
    if (auto* lagged = result->lagged()) return AppEvent{EventsMissed{lagged->missed}};
    return std::nullopt;
  }

  void ring_on_event(std::function<void()> ring,
                     std::function<bool(const AppEvent&)> wanted) override {
    receiver_.ring_on_send(std::move(ring), std::move(wanted));
  }

 private:
  runtime::BroadcastReceiver<AppEvent> receiver_;
};

// The receiver that comes with a new channel is dropped at once: a bus without subscriptions
// has no listener.
runtime::BroadcastSender<AppEvent> make_sender() {
  return runtime::broadcast<AppEvent>(BroadcastEventBus::kCapacity).first;
}

}  // namespace

BroadcastEventBus::BroadcastEventBus() : sender_(make_sender()) {}

bool BroadcastEventBus::publish(AppEvent event) {
  return sender_.send(std::move(event)) > 0;
}

std::unique_ptr<EventSubscription> BroadcastEventBus::subscribe() {
  return std::make_unique<BroadcastSubscription>(sender_.subscribe());
}

}  // namespace desktop::services::event_bus
