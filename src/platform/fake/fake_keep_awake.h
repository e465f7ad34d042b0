// Keep-awake for tests: counts requests and releases, keeps the flags held, refuses on demand.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keep_awake.h"

namespace desktop::platform::fake {

// Requests and the assertions they return work on one shared state block, which each assertion
// co-owns. An assertion can therefore be destroyed after this object and still find a live mutex
// and list.
class FakeKeepAwake final : public KeepAwake {
 public:
  // The next request fails with "system: " and this message.
  void refuse_next(std::string message) {
    std::lock_guard lock(state_->mutex);
    state_->refusal = std::move(message);
  }
  int requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  int releases() const {
    std::lock_guard lock(state_->mutex);
    return state_->releases;
  }
  // Flags of the assertions held now, oldest first.
  std::vector<KeepAwakeFlags> held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
  }

  Result<std::unique_ptr<KeepAwakeAssertion>> request(KeepAwakeFlags flags) override {
    std::lock_guard lock(state_->mutex);
    // Refused requests are counted too, so requests() can exceed the number of assertions handed
    // out.
    ++state_->requests;
    // The exchange takes the refusal and clears it in one step, so exactly one request fails.
    if (auto refusal = std::exchange(state_->refusal, std::nullopt))
      return Err("system: " + *refusal);
    state_->held.push_back(flags);
    return std::unique_ptr<KeepAwakeAssertion>(std::make_unique<Assertion>(state_, flags));
  }

 private:
  struct State {
    std::mutex mutex;
    int requests = 0;
    int releases = 0;
    std::vector<KeepAwakeFlags> held;
    std::optional<std::string> refusal;
  };

  class Assertion final : public KeepAwakeAssertion {
   public:
    Assertion(std::shared_ptr<State> state, KeepAwakeFlags flags)
        : state_(std::move(state)), flags_(flags) {}
    ~Assertion() override {
      std::lock_guard lock(state_->mutex);
      ++state_->releases;
      auto& held = state_->held;
      // Each assertion added one entry when it was granted, so find() has a match to erase. Only
      // one entry goes: with two assertions of equal flags held, the first drop leaves one of them
      // in the list.
      held.erase(std::find(held.begin(), held.end(), flags_));
    }
    KeepAwakeFlags flags() const override { return flags_; }

   private:
    std::shared_ptr<State> state_;
    KeepAwakeFlags flags_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace desktop::platform::fake
