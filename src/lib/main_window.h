// The main window: the web application loaded from its address, kept on the service's pages by
// the navigation guard and watched for staying blank.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/navigation_guard.h"
#include "lib/watchdog.h"
#include "runtime/result.h"

namespace desktop::shell {
class App;
class Window;
}  // namespace desktop::shell

namespace desktop::lib {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr int kMainWindowWidth = 1361;
inline constexpr int kMainWindowHeight = 1009;
inline constexpr int kMainWindowMinWidth = 800;
inline constexpr int kMainWindowMinHeight = 600;

// When the page's process ends, the window loads the web application again; the ends beyond
// this many within the window below show the offline fallback page instead.
inline constexpr std::size_t kPageReloadsAfterEnd = 2;
inline constexpr auto kPageEndWindow = std::chrono::seconds(60);
// A shown page whose process answers nothing this long is ended, and then loaded again as after
// any other end.
inline constexpr auto kPageHangLimit = std::chrono::seconds(30);

// "Kestrum Agorix", with " - <environment>" outside production.
std::string window_title(std::string_view api_base_url);

struct MainWindowOptions {
  NavigationSettings settings = deployment_navigation_settings();
  std::string title;
  std::filesystem::path data_dir;  // empty: ephemeral profile
  std::shared_ptr<runtime::Clock> clock;
  // Starts a watchdog on the shell's asynchronous runtime.
  std::function<void(boost::asio::awaitable<void>)> spawn;
};

struct MainWindow {
  shell::Window* window = nullptr;
  // What the watchdogs share: the window handle, the fallback address and the counter.
  WatchdogContext watchdog;
};

// Builds the fallback address and the counter, then the window "main" with its guard, page-load
// hook and blank-screen script. Fails when the web application address does not parse or the
// window cannot be built. Main thread.
Result<MainWindow> create_main_window(shell::App& app, MainWindowOptions options);

// Spawns the watchdog for a window whose first page load never starts, from the main loop's
// first turn: until set-up has ended and the loop runs, no page-load event can be delivered, and
// on a loaded machine that time (the web processes start meanwhile) used to use up most of the
// watchdog's 15 s before the first load could report at all.
void spawn_never_started_watchdog(shell::App& app, const WatchdogContext& context);

// Links that ask for a new window (target _blank, or clicked with Ctrl or Shift held) to these
// schemes go to the desktop's default handler; no second window is ever opened.
bool opens_in_system_handler(std::string_view url);

// Show, un-minimise, focus, raise above others and back; each failure is ignored.
void bring_to_foreground(shell::Window& window);

// Window operations from the runtime's threads, carried out on the main thread.
std::shared_ptr<WatchedWindow> watched_window(shell::App& app, std::string label);

}  // namespace desktop::lib
