// Guards against a main window that stays blank: a 15 s watchdog per page-load start, one that
// fires when no page load ever started, and a page script that notices a page that loaded but
// rendered nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <boost/asio/awaitable.hpp>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace desktop::lib {

inline constexpr auto kNavigationWatchdogTimeout = std::chrono::seconds(15);

// The window operations the watchdogs need; called from the runtime's threads.
class WatchedWindow {
 public:
  virtual ~WatchedWindow() = default;
  // The address the window shows; an error when it cannot be read.
  virtual Result<std::string> current_url() = 0;
  virtual Status navigate(const std::string& url) = 0;
};

using NavigationCounter = std::atomic<std::uint64_t>;

struct WatchdogContext {
  std::shared_ptr<WatchedWindow> window;
  std::string fallback_url;
  std::shared_ptr<NavigationCounter> counter;
  std::shared_ptr<runtime::Clock> clock;
  // Starts a task on the shell's asynchronous runtime.
  std::function<void(boost::asio::awaitable<void>)> spawn;
};

// Ends without action when any page load happened since `expected` was taken, or when the
// window already shows a data: page; otherwise sends the window to the fallback page.
boost::asio::awaitable<void> cold_navigation_watchdog(WatchdogContext context,
                                                      std::uint64_t expected);
// Sends the window to the fallback page when no page load happened at all within 15 s.
boost::asio::awaitable<void> navigation_never_started_watchdog(WatchdogContext context);

enum class PageLoadEvent { Started, Finished };

// The page-load hook of the main window (main thread): counts every event and arms a cold
// navigation watchdog for each start.
void on_page_load(const WatchdogContext& context, const std::string& url, PageLoadEvent event);

// Injected at the start of every document of the main window.
std::string_view blank_screen_watchdog_script();

}  // namespace desktop::lib
