// The event loop of the main (window) thread.
#pragma once

#include <functional>

#include "runtime/result.h"

namespace desktop::platform {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Starts the toolkit the loop belongs to (opens the display); at once when it runs already.
  virtual Status start() { return {}; }
  // Thread-safe. Queues `job` for the main thread; jobs run in the order they were posted,
  // and never inside the call that posts them.
  virtual void post(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;
  // Runs the loop on the calling thread (which becomes the main thread) until quit().
  virtual int run() = 0;
  // Ends run() with this code. Main thread only.
  virtual void quit(int code) = 0;
  // Runs one pending loop iteration without blocking; for waits that must keep the loop alive.
  virtual bool iterate() = 0;
};

}  // namespace desktop::platform
