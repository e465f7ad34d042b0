/*
 * Passes a script's outcome from the page to the coroutine waiting for it: the one-shot sender is
 * moved out of the pending table under the table's mutex and fired once the mutex is free again.
 */
#include "plugins/webdriver/commands.h"

#include <fmt/format.h>

#include "runtime/log.h"

namespace desktop::plugins::webdriver {

namespace {
constexpr std::string_view kTarget = "desktop_lib::plugins::webdriver::commands";
}

boost::asio::awaitable<Status> webdriver_callback(std::shared_ptr<WebdriverState> state,
                                                  CallbackPayload payload) {
  std::optional<runtime::OneshotSender<CallbackPayload>> sender;
  {
    auto locking = state->mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = state->pending.find(payload.id); it != state->pending.end()) {
      // Taking the sender out together with its entry means a second callback with the same id
      // gets the error.
      sender = std::move(it->second);
      state->pending.erase(it);
    }
  }
  if (!sender) {
    // The log facade escapes control characters, so a hostile id cannot forge a line.
    log::warn(kTarget, "Received callback for unknown request: {}", payload.id);
    co_return Err(fmt::format("Unknown request ID: {}", payload.id));
  }
  sender->send(std::move(payload));
  co_return Status{};
}

}  // namespace desktop::plugins::webdriver
