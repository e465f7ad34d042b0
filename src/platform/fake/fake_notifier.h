// Toasts for tests: records what was shown, refuses on demand, clicks a toast when asked.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifier.h"

namespace desktop::platform::fake {

class FakeNotifier final : public Notifier {
 public:
  void refuse_next(std::string error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
  }
  std::vector<Toast> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Clicks the toast at `index` on the calling thread (start a thread to stand in for the
  // notification service's own).
  void activate(std::size_t index) {
    std::function<void()> on_activate;
    {
      std::lock_guard lock(mutex_);
      on_activate = shown_.at(index).on_activate;
    }
    if (on_activate) on_activate();
  }

  Status show(Toast toast) override {
    std::lock_guard lock(mutex_);
    if (auto refusal = std::exchange(refusal_, std::nullopt)) return Err(std::move(*refusal));
    shown_.push_back(std::move(toast));
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Toast> shown_;
  std::optional<std::string> refusal_;
};

}  // namespace desktop::platform::fake
