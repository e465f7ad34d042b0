// An X server of a test's own. On the display the test services share, the windows other tests
// show meanwhile (the main window's tests open it at full size) cover what a test reads off the
// screen, take the clicks and keys it sends and the focus it waits for; a window manager a test
// starts there moves every other test's windows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace desktop::fakes {

class PrivateDisplay {
 public:
  // Starts Xvfb with one screen of `width` x `height`; its output goes to `log`.
  explicit PrivateDisplay(std::filesystem::path log, int width = 1280, int height = 800);
  // Ends the server.
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Waits until the server takes connections; its name (":N"), or empty when it did not start
  // within `timeout`.
  std::string wait_ready(std::chrono::milliseconds timeout);
  const std::filesystem::path& log() const { return log_; }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int ready_ = -1;  // where the server writes its number once it takes connections
  std::string name_;
};

}  // namespace desktop::fakes
