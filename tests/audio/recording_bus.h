// Test doubles for the audio tests: an event bus that records what is published, and a chunk
// queue end that records chunks or reports itself full or closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio/audio_chunk.h"
#include "services/event_bus/event_bus.h"

namespace desktop::testing {

class RecordingBus : public services::event_bus::EventBus {
 public:
  bool publish(services::event_bus::AppEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    published_.notify_all();
    return true;
  }
  // Waits until at least n events were published (generous time-out); false on time-out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return published_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  std::unique_ptr<services::event_bus::EventSubscription> subscribe() override { return nullptr; }

  std::vector<services::event_bus::AppEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <class E>
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable published_;
  std::vector<services::event_bus::AppEvent> events_;
};

class RecordingChunkSender : public audio::ChunkSender {
 public:
  Result<void, audio::ChunkSendError> try_send(std::span<const float> frames) override {
    std::lock_guard lock(mutex_);
    if (failure_) return Err(*failure_);
    chunks_.emplace_back(frames.begin(), frames.end());
    return {};
  }
  void fail_with(std::optional<audio::ChunkSendError> failure) {
    std::lock_guard lock(mutex_);
    failure_ = failure;
  }
  std::vector<audio::AudioChunk> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<audio::AudioChunk> chunks_;
  std::optional<audio::ChunkSendError> failure_;
};

}  // namespace desktop::testing
