// What the audio callback benchmarks share: the allocation counter, a bus that drops
// everything, and a consumer that waits on the chunk queue the way the worker does and hands every
// chunk back at once. Include it from one source per program: it replaces operator new.
#pragma once

#include <cstdint>
#include <thread>

#include <utility>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/chunk_queue.h"
#include "services/event_bus/event_bus.h"

#include "allocation_counter.h"

namespace bench_support {

using desktop::bench::t_allocations;

class NullBus : public desktop::services::event_bus::EventBus {
 public:
  bool publish(desktop::records::AppEvent) override { return false; }
  std::unique_ptr<desktop::services::event_bus::EventSubscription> subscribe() override {
    return nullptr;
  }
};

// Parks on the queue's receiver and drops each chunk as it arrives (the buffer goes back).
class WaitingConsumer {
 public:
  explicit WaitingConsumer(desktop::audio::ChunkReceiver rx) : rx_(std::move(rx)) {
    boost::asio::co_spawn(io_, drain(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Call after every sender is gone: the receiver then ends.
  void join() { thread_.join(); }

 private:
  boost::asio::awaitable<void> drain() {
    while (auto chunk = co_await rx_.recv()) chunk.reset();
  }
  desktop::audio::ChunkReceiver rx_;
  boost::asio::io_context io_;
  std::thread thread_;
};

}  // namespace bench_support
