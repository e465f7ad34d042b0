// The screenshot capture: a step handed to the main thread, waited for at most 10 s.
#pragma once

#include <chrono>
#include <string>
#include <boost/asio/awaitable.hpp>

#include "plugins/webdriver/window_access.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/result.h"

namespace desktop::plugins::webdriver {

inline constexpr std::chrono::seconds kCaptureLimit{10};

// The capture's text, or "Main window not found", "with_webview failed: {}", "Screenshot timed
// out after 10s" or what the capture step stored. The 10 s count from the step's queueing.
boost::asio::awaitable<Result<std::string>> capture_main_window(WindowAccess& window,
                                                                runtime::Clock& clock);

// The capture step on the main thread. This platform takes no picture.
void native_screenshot(runtime::OneshotSender<Result<std::string>>& slot, platform::WebView& view);

}  // namespace desktop::plugins::webdriver
