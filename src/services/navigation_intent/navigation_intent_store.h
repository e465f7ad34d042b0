// Keeps the latest overlay navigation request for a minute, so a web application that was not
// yet listening can ask for it once it is ready, and confirm one it already acted on.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "runtime/clock.h"

namespace desktop::services::navigation_intent {

inline constexpr auto kIntentLifetime = std::chrono::seconds(60);

struct PendingNavigationIntent {
  std::string intent_id;
  nlohmann::json payload;
  runtime::Clock::time_point created_at;
};

class NavigationIntentStore {
 public:
  // Without a clock the system clock is used.
  explicit NavigationIntentStore(std::shared_ptr<runtime::Clock> clock = nullptr);

  // Replaces whatever is pending.
  void set(std::string intent_id, nlohmann::json payload);
  // Empties the slot only when the pending intent has exactly this id.
  void ack(std::string_view intent_id);
  // Empties the slot; answers the payload unless the intent is 60 s old or older.
  std::optional<nlohmann::json> take();

 private:
  std::shared_ptr<runtime::Clock> clock_;
  std::mutex mutex_;
  std::optional<PendingNavigationIntent> slot_;
};

// The duration as log lines print it: "12.5s", "850ms", "3µs".
std::string debug_duration(std::chrono::nanoseconds d);

// Command bodies.
nlohmann::json consume_pending_navigation(NavigationIntentStore& store);
nlohmann::json ack_navigation_intent(NavigationIntentStore& store, const std::string& intent_id);

}  // namespace desktop::services::navigation_intent
