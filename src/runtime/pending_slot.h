// A single-slot buffer: a value waits there until someone takes it.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace desktop::runtime {

template <class T>
class PendingSlot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the buffered value out; the slot is empty afterwards.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace desktop::runtime
