// The automation server: plain HTTP on the IPv4 loopback address, for test tools on this
// machine. Its routes are in handlers.h; this is the transport (Boost.Beast, in server.cpp only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "plugins/webdriver/state.h"
#include "plugins/webdriver/window_access.h"
#include "runtime/clock.h"

namespace desktop::plugins::webdriver {

inline constexpr int kMaxBindAttempts = 15;
inline constexpr std::chrono::seconds kBindRetryDelay{2};
inline constexpr int kListenBacklog = 1024;
// At most this many connections are served at once; further ones wait in the listen backlog,
// holding none of the program's descriptors, until one ends.
inline constexpr std::size_t kMaxConnections = 64;
// A connection that brings no whole request, or takes no whole reply, within this is closed: an
// idle or stalled client cannot keep its place for good.
inline constexpr std::chrono::seconds kConnectionTimeout{30};

struct ServerOptions {
  // 0 lets the system choose (tests); the health reply then names the port it chose.
  std::uint16_t port = 0;
  std::shared_ptr<runtime::Clock> clock;
  // Times the connections' limits; `clock` when empty.
  std::shared_ptr<runtime::Clock> connection_clock;
  // Runs each connection; every connection gets a strand of its own on it.
  boost::asio::any_io_executor executor;
  // Called once listening, with the bound port.
  std::function<void(std::uint16_t)> on_listening;
};

// Binds 127.0.0.1 (up to 15 attempts, 2 s apart) and serves until the process ends. Logs and
// ends when it cannot bind or serving fails.
boost::asio::awaitable<void> run_webdriver_server(std::shared_ptr<WindowAccess> window,
                                                  std::shared_ptr<WebdriverState> pending,
                                                  ServerOptions options);

}  // namespace desktop::plugins::webdriver
