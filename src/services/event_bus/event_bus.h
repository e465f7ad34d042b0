// The process-wide event bus: publishers hand it AppEvents and go on at once; every subscription
// receives every event published after it was made, in publication order, each as its own copy.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <boost/asio/awaitable.hpp>

#include "records/app_event.h"

namespace desktop::services::event_bus {

// One subscriber's end of the bus. Owned by one subscriber and used by one task at a time;
// destroying it ends the subscription.
class EventSubscription {
 public:
  virtual ~EventSubscription() = default;

  // The next event; EventsMissed { count } when events were lost to lagging (the next call goes
  // on with the oldest event still held); nullopt once the bus is gone and everything left has
  // been read. Abandoning a pending recv consumes nothing (select on a strand, see
  // runtime/broadcast.h).
  virtual boost::asio::awaitable<std::optional<records::AppEvent>> recv() = 0;
  // What recv() would give without waiting: an event already held (or EventsMissed), nullopt
  // when none is, or the bus is gone.
  virtual std::optional<records::AppEvent> try_recv() = 0;
  // Has `ring` called whenever recv() would stop waiting (an event published, the bus gone), on
  // the publishing thread, for as long as this subscription lives: a subscriber that parks on a
  // wakeup of its own takes with try_recv() and needs no waiting recv(). `ring` must be short and
  // must not publish. With `wanted`, only the events it answers true to ring at once; the others
  // wait for the next ring (at the latest when half the bus's capacity waits), so a subscriber is
  // not woken for events it ignores. It runs where `ring` does, under the same rules.
  virtual void ring_on_event(std::function<void()> ring,
                             std::function<bool(const records::AppEvent&)> wanted = {}) = 0;
};

class EventBus {
 public:
  virtual ~EventBus() = default;

  // Safe from any thread; never waits for readers. Returns whether any subscription existed;
  // without one the event is dropped.
  virtual bool publish(records::AppEvent event) = 0;

  // A new subscription positioned after the last event published so far.
  virtual std::unique_ptr<EventSubscription> subscribe() = 0;
};

}  // namespace desktop::services::event_bus
