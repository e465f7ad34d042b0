/*
 * Hands a single capture step to the main thread and turns its one-shot answer, or the lack of
 * one, into a single result for the awaiting caller.
 */
#include "plugins/webdriver/screenshot.h"

#include "runtime/recv_for.h"

namespace desktop::plugins::webdriver {

void native_screenshot(runtime::OneshotSender<Result<std::string>>& slot, platform::WebView&) {
  slot.send(Err(std::string("Native screenshots only supported on macOS")));
}

boost::asio::awaitable<Result<std::string>> capture_main_window(WindowAccess& window,
                                                                runtime::Clock& clock) {
  auto [slot, outcome] = runtime::oneshot<Result<std::string>>();
  auto posted = window.with_native_webview(
      std::string(kMainWindow), [slot = std::move(slot)](platform::WebView* view) mutable {
        if (!view) {
          slot.send(Err(std::string("Main window not found")));
          return;
        }
        native_screenshot(slot, *view);
      });
  // A step that was never queued cannot answer, so this returns at once instead of waiting out the
  // limit.
  if (!posted) co_return Err("with_webview failed: " + posted.error());
  // Fixed before the wait begins, so a slot closed after 3 s sleeps only the remaining 7 s.
  const auto deadline = clock.now() + kCaptureLimit;
  auto waiting = outcome.recv_for(clock, kCaptureLimit);
  auto got = co_await std::move(waiting);
  if (got.ok()) co_return std::move(got).value();
  // A step dropped unrun leaves the slot empty until the limit, as if it never reported.
  if (got.error() == runtime::RecvError::closed) {
    auto sleeping = clock.sleep_until(deadline);
    co_await std::move(sleeping);
  }
  co_return Err(std::string("Screenshot timed out after 10s"));
}

}  // namespace desktop::plugins::webdriver
