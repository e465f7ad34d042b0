// The automation server's routes without their transport: each takes the shared server state
// and answers an HTTP status with a WebdriverResponse.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <boost/asio/awaitable.hpp>

#include "plugins/webdriver/request_reader.h"
#include "plugins/webdriver/state.h"
#include "plugins/webdriver/window_access.h"
#include "runtime/async_mutex.h"
#include "runtime/clock.h"

namespace desktop::plugins::webdriver {

// The JSON body of every route's reply; absent fields are left out.
struct WebdriverResponse {
  std::optional<std::string> status;
  std::optional<std::uint16_t> port;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> data;

  bool operator==(const WebdriverResponse&) const = default;
};

// Compact, keys in declared order.
std::string to_json(const WebdriverResponse& response);

struct Reply {
  unsigned status = 200;
  WebdriverResponse body;
};

// What every route receives.
struct ServerState {
  std::shared_ptr<WindowAccess> window;
  std::shared_ptr<WebdriverState> pending;
  std::shared_ptr<runtime::Clock> clock;
  std::uint16_t port = 0;  // the health reply's
  std::atomic<std::uint64_t> request_counter{1};
  // A fair lock with one holder: one screenshot capture at a time, in arrival order.
  runtime::AsyncMutex screenshot_lock;
};

// The script the page runs for one execute request: the caller's script as the body of an
// asynchronous function whose outcome goes to the page bridge's _sendCallback.
std::string wrapper_script(std::string_view request_id, std::string_view script);
// "window.location.href = " and the address as a JSON string literal.
std::string navigate_script(std::string_view url);
// How long an execute request waits for its callback, saturating.
std::uint64_t execute_wait_ms(std::optional<std::uint64_t> timeout_ms);

Reply webdriver_health(const ServerState& state);
boost::asio::awaitable<Reply> webdriver_execute(ServerState& state, ExecuteRequest request);
boost::asio::awaitable<Reply> webdriver_navigate(ServerState& state, NavigateRequest request);
boost::asio::awaitable<Reply> webdriver_reload(ServerState& state);
boost::asio::awaitable<Reply> webdriver_screenshot(ServerState& state);

// Completes every waiting script request with "Navigation interrupted" and empties the table.
boost::asio::awaitable<void> fail_pending_requests(WebdriverState& pending);

}  // namespace desktop::plugins::webdriver
