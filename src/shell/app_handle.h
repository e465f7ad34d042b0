// What services need of the application shell. The shell implements it; tests use the fake in
// tests/fakes/fake_app_handle.h. Kept small: services see only this, never GTK or WebKit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"
#include "runtime/result.h"
#include "shell/ordered_json.h"

namespace desktop::shell {

using platform::Cookie;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Queues `job` to run on the main thread (the shell's event loop) and returns at once.
  virtual void run_on_main(std::function<void()> job) = 0;

  // Emits a web event to the page of the window with this label. Must be called on the main
  // thread; fails when no such window exists.
  virtual Status emit_to(std::string_view window_label, std::string_view event,
                         const nlohmann::json& payload) = 0;
  // The same for a payload that keeps its key order.
  template <OrderedJson J>
  Status emit_to(std::string_view window_label, std::string_view event, const J& payload) {
    return emit_ordered_to(window_label, event, payload);
  }
  virtual Status emit_ordered_to(std::string_view window_label, std::string_view event,
                                 const nlohmann::ordered_json& payload) = 0;

  // Reads the cookies the web view would send to `url` from the window with this label. Must be
  // called on the main thread; `done` runs later on the main thread.
  virtual void cookies_for_url(std::string_view window_label, std::string url,
                               std::function<void(Result<std::vector<Cookie>>)> done) = 0;

  // Any thread: whether a window with this label is open.
  virtual bool has_window(std::string_view window_label) const = 0;
};

}  // namespace desktop::shell
