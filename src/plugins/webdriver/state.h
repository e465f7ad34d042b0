// The automation bridge's pending script requests, shared by the server's routes and the
// callback command. Std and runtime only: the dispatcher includes it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/async_mutex.h"
#include "runtime/oneshot.h"

namespace desktop::plugins::webdriver {

// The outcome of one script request as the page reports it.
struct CallbackPayload {
  std::string id;
  std::optional<std::string> result = std::nullopt;
  std::optional<std::string> error = std::nullopt;

  bool operator==(const CallbackPayload&) const = default;
};

// Request id to the one-shot sender its route waits on. Every user holds `mutex` only to insert,
// remove or drain entries, never while waiting for the page.
struct WebdriverState {
  runtime::AsyncMutex mutex;
  std::unordered_map<std::string, runtime::OneshotSender<CallbackPayload>> pending;
};

}  // namespace desktop::plugins::webdriver
