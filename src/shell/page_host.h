// What the page bridge and the commands need of the application, and nothing more: the bridge
// finds windows by label, posts to their pages and runs work on the main thread; commands also
// read managed states and may ask for a restart. App implements both.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/state_registry.h"

namespace desktop::shell {

class PageHost {
 public:
  virtual ~PageHost() = default;

  // Any thread: queues `job` for the main thread.
  virtual void run_on_main(std::function<void()> job) = 0;
  // Main thread: the labels of the open windows.
  virtual std::vector<std::string> window_labels() const = 0;
  // Main thread: dispatches `event` with `detail` on the page of the window with this label,
  // only to the document of `token` when one is given. False when there is no such window.
  virtual bool post_to_page(std::string_view window_label, std::string_view event,
                            const std::string& detail, const std::optional<std::string>& token) = 0;
};

class CommandHost : public PageHost {
 public:
  virtual StateRegistry& states() = 0;
  // Asks for a restart; the run-event handler may prevent it.
  virtual void restart() = 0;
};

}  // namespace desktop::shell
