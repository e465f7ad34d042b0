// Test doubles for the audio tests: an event bus that records what is published, a chunk queue
// end that records chunks or reports itself full or closed, and one that wakes a waiter as
// samples arrive.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/audio_chunk.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "services/event_bus/event_bus.h"

namespace desktop::testing {

class RecordingBus : public services::event_bus::EventBus {
 public:
  bool publish(records::AppEvent event) override {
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
  // Waits until at least n events of type E were published.
  template <class E>
  bool wait_for_event(std::size_t n = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return published_.wait_for(lock, timeout, [&] { return count_locked<E>() >= n; });
  }
  std::unique_ptr<services::event_bus::EventSubscription> subscribe() override { return nullptr; }

  std::vector<records::AppEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <class E>
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_locked<E>();
  }

 private:
  template <class E>
  std::size_t count_locked() const {
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable published_;
  std::vector<records::AppEvent> events_;
};

// Records like RecordingBus and delivers to real subscriptions, so a task under test hears what
// the test publishes. close() ends every subscription, as a bus that is gone does.
class RecordingBroadcastBus : public RecordingBus {
 public:
  bool publish(records::AppEvent event) override {
    RecordingBus::publish(event);
    std::lock_guard lock(inner_mutex_);
    return inner_ && inner_->publish(std::move(event));
  }
  std::unique_ptr<services::event_bus::EventSubscription> subscribe() override {
    std::lock_guard lock(inner_mutex_);
    return inner_ ? inner_->subscribe() : nullptr;
  }
  void close() {
    std::lock_guard lock(inner_mutex_);
    inner_.reset();
  }

 private:
  std::mutex inner_mutex_;
  std::unique_ptr<services::event_bus::BroadcastEventBus> inner_ =
      std::make_unique<services::event_bus::BroadcastEventBus>();
};

// Hands each notice to a handler at once, on the callback's thread, as a consumer taking every
// chunk at once would see them; set the handler before the stream starts.
class NoticeForwardingSender : public audio::ChunkSender {
 public:
  bool post_notice(const audio::ChunkNotice& notice) override {
    if (!notice_handler_) return false;
    notice_handler_(notice);
    return true;
  }
  void on_notice(std::function<void(const audio::ChunkNotice&)> handler) {
    notice_handler_ = std::move(handler);
  }

 private:
  std::function<void(const audio::ChunkNotice&)> notice_handler_;
};

class RecordingChunkSender : public NoticeForwardingSender {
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

// Collects chunks and wakes a waiter once enough samples arrived.
class CollectingSender : public NoticeForwardingSender {
 public:
  Result<void, audio::ChunkSendError> try_send(std::span<const float> frames) override {
    std::lock_guard lock(mutex_);
    sizes_.push_back(frames.size());
    samples_.insert(samples_.end(), frames.begin(), frames.end());
    cv_.notify_all();
    return {};
  }
  bool wait_for_samples(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return samples_.size() >= n; });
  }
  // Playback start is late by an unknown time under load; once it has ended, a further second
  // of capture holds its tail whatever the delay was.
  bool capture_past_playback() {
    std::size_t now;
    {
      std::lock_guard lock(mutex_);
      now = samples_.size();
    }
    return wait_for_samples(now + audio::kTargetSampleRate);
  }
  std::vector<float> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // The largest magnitude from sample `from` on.
  float peak_since(std::size_t from) const {
    std::lock_guard lock(mutex_);
    float peak = 0.0f;
    for (std::size_t i = from; i < samples_.size(); ++i)
      peak = std::max(peak, std::abs(samples_[i]));
    return peak;
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<float> samples_;
  std::vector<std::size_t> sizes_;
};

}  // namespace desktop::testing
