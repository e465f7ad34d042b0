// What the automation routes need of the shell: a window's page, reached on the main thread.
// The shell implements it over its windows (plugin.cpp); tests script it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace desktop::platform {
class WebView;
}

namespace desktop::plugins::webdriver {

// The window whose page the routes drive.
inline constexpr std::string_view kMainWindow = "main";

// How a script hand-over ended.
struct HandOver {
  enum class Kind { taken, no_window, refused };
  Kind kind = Kind::taken;
  std::string error;  // Kind::refused: the shell's text
};

class WindowAccess {
 public:
  virtual ~WindowAccess() = default;

  // Queues `script` for the page of the window `label` and returns at once; `done` runs (on the
  // main thread) once the main thread has taken it over, or found no such window, or refused it.
  // A job the loop drops destroys `done` unrun.
  virtual void eval_in_window(const std::string& label, std::string script,
                              std::function<void(HandOver)> done) = 0;

  // Queues `step` for the main thread, which calls it once with the window's web view, or with
  // null when there is no such window. Fails only when the step cannot be queued; a step the
  // loop drops is destroyed uncalled.
  virtual Status with_native_webview(const std::string& label,
                                     std::function<void(platform::WebView*)> step) = 0;
};

}  // namespace desktop::plugins::webdriver
