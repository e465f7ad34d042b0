// A scripted AppHandle for tests: records emits, runs main-thread jobs when asked, serves
// cookies from a table.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "shell/app_handle.h"

namespace desktop::platform::fake {

// Records and queued jobs share one mutex, and nothing queued runs until the test calls
// drain_main(). A cookie request therefore completes only during a drain, never inside
// cookies_for_url() itself.
class FakeAppHandle : public shell::AppHandle {
 public:
  struct Emitted {
    std::string window_label;
    std::string event;
    nlohmann::json payload;
  };

  void run_on_main(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(job));
  }

  // Runs every queued job (and jobs they queue) on the calling thread, which stands in for the
  // main thread. Returns how many ran.
  int drain_main() {
    int ran = 0;
    // Each job is moved out and the lock released before it runs, because a job may call back into
    // this object and the mutex is not recursive. Jobs run in the order they were queued; if one
    // job queues a second, both run and the result is 2. A job that always queues another keeps
    // the loop from ending.
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (queued_.empty()) return ran;
        job = std::move(queued_.front());
        queued_.pop_front();
      }
      job();
      ++ran;
    }
  }

  Status emit_to(std::string_view window_label, std::string_view event,
                 const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    // An event for an unlisted label fails and leaves no record, so add_window() must come first
    // for every label except "main".
    if (std::find(windows_.begin(), windows_.end(), window_label) == windows_.end())
      return Err(std::string("window not found: ") + std::string(window_label));
    emitted_.push_back({std::string(window_label), std::string(event), payload});
    return {};
  }

  void cookies_for_url(std::string_view window_label, std::string url,
                       std::function<void(Result<std::vector<shell::Cookie>>)> done) override {
    std::vector<shell::Cookie> found;
    {
      std::lock_guard lock(mutex_);
      cookie_requests_.push_back(url);
      if (cookie_error_) {
        auto error = *cookie_error_;
        // mutex_ is still held here, so run_on_main() would try to lock it a second time.
        run_on_main_unlocked([done, error] { done(Err(error)); });
        return;
      }
      (void)window_label;
      found = cookies_;
    }
    // The lock scope has ended because run_on_main() takes the mutex itself. The job carries a
    // copy of the table made now, so a later set_cookies() does not change this answer.
    run_on_main([done, found] { done(found); });
  }

  void add_window(std::string label) {
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(label));
  }
  void set_cookies(std::vector<shell::Cookie> cookies) {
    std::lock_guard lock(mutex_);
    cookies_ = std::move(cookies);
  }
  void fail_cookies(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    cookie_error_ = std::move(error);
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> cookie_requests() const {
    std::lock_guard lock(mutex_);
    return cookie_requests_;
  }

 private:
  // The caller must hold mutex_.
  void run_on_main_unlocked(std::function<void()> job) { queued_.push_back(std::move(job)); }

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queued_;
  std::vector<std::string> windows_{"main"};
  std::vector<Emitted> emitted_;
  std::vector<shell::Cookie> cookies_;
  std::optional<std::string> cookie_error_;
  std::vector<std::string> cookie_requests_;
};

}  // namespace desktop::platform::fake
