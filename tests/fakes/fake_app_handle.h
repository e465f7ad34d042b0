// A scripted AppHandle for tests: records emits, runs main-thread jobs when asked, serves
// cookies from a table.
#pragma once

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "shell/app_handle.h"

namespace desktop::fakes {

// One mutex guards the job queue, the window list, the cookie table and the records, so a test can
// read them while other threads call in. Jobs and cookie answers run only inside drain_main();
// until a test calls it, a `done` callback stays pending.
class FakeAppHandle : public shell::AppHandle {
 public:
  struct Emitted {
    std::string window_label;
    std::string event;
    nlohmann::json payload;
    std::string payload_text;  // as written, key order kept
  };

  void run_on_main(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(job));
  }

  // Runs every queued job (and jobs they queue) on the calling thread, which stands in for the
  // main thread. Returns how many ran.
  int drain_main() {
    int ran = 0;
    for (;;) {
      std::function<void()> job;
      {
        // The lock covers just the pop. The job itself runs unlocked, since it may call
        // run_on_main() or emit_to(), which take the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        if (queued_.empty()) return ran;
        job = std::move(queued_.front());
        queued_.pop_front();
      }
      job();
      ++ran;
    }
  }

  using shell::AppHandle::emit_to;
  Status emit_to(std::string_view window_label, std::string_view event,
                 const nlohmann::json& payload) override {
    return record(window_label, event, payload, payload.dump());
  }
  Status emit_ordered_to(std::string_view window_label, std::string_view event,
                         const nlohmann::ordered_json& payload) override {
    // nlohmann::json sorts object keys, so the ordered payload goes through text to become
    // `payload`, while its own dump keeps the order: {"b":1,"a":2} stays that way in payload_text.
    return record(window_label, event, nlohmann::json::parse(payload.dump()), payload.dump());
  }

  void cookies_for_url(std::string_view window_label, std::string url,
                       std::function<void(Result<std::vector<shell::Cookie>>)> done) override {
    std::vector<shell::Cookie> found;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the failure check, so a request that is answered with an error still shows
      // up in cookie_requests().
      cookie_requests_.push_back(url);
      if (cookie_error_) {
        auto error = *cookie_error_;
        // mutex_ is already held here, and run_on_main() would try to lock it a second time and
        // deadlock.
        run_on_main_unlocked([done, error] { done(Err(error)); });
        return;
      }
      (void)window_label;
      for (const auto& cookie : cookies_)
        if (url.empty() || sent_to(cookie, url)) found.push_back(cookie);
    }
    // The lock is released by now, so run_on_main() can take it. The job owns a copy of `found`,
    // so a later set_cookies() does not change this answer.
    run_on_main([done, found] { done(found); });
  }

  void add_window(std::string label) {
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(label));
  }
  void remove_window(std::string_view label) {
    // add_window() does not check for duplicates, so this removes every entry equal to the label.
    std::lock_guard lock(mutex_);
    std::erase(windows_, label);
  }
  bool has_window(std::string_view window_label) const override {
    std::lock_guard lock(mutex_);
    return std::find(windows_.begin(), windows_.end(), window_label) != windows_.end();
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
  void run_on_main_unlocked(std::function<void()> job) { queued_.push_back(std::move(job)); }
  Status record(std::string_view window_label, std::string_view event, nlohmann::json payload,
                std::string text) {
    std::lock_guard lock(mutex_);
    // An emit to an unknown window returns an error and leaves no record, so emitted() holds just
    // the deliveries that succeeded.
    if (std::find(windows_.begin(), windows_.end(), window_label) == windows_.end())
      return Err(std::string("window not found: ") + std::string(window_label));
    emitted_.push_back(
        {std::string(window_label), std::string(event), std::move(payload), std::move(text)});
    return {};
  }

  // Roughly what a web view sends to `url`: the cookie's domain is the host or a parent of it,
  // and its path a prefix of the address's path. An empty url lists the whole store.
  static bool sent_to(const shell::Cookie& cookie, std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return false;
    url.remove_prefix(start + 3);
    auto host_end = std::min(url.find_first_of(":/?#"), url.size());
    std::string host(url.substr(0, host_end));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto path_start = std::min(url.find('/'), url.size());
    // With app.test:8080/a/b?x=1 left after the scheme, host_end is 8, path_start is 13 and the
    // path is /a/b. Without a query or fragment the count is oversized and substr stops at the
    // end.
    auto path = url.substr(path_start, url.find_first_of("?#", path_start) - path_start);
    std::string_view domain = cookie.domain;
    if (domain.starts_with('.')) domain.remove_prefix(1);
    // The character before the matched suffix must be a dot. For domain app.test, x.app.test
    // passes (index 10 - 8 - 1 = 1 is the dot), while xapp.test fails (index 0 is 'x').
    bool domain_ok = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                        host[host.size() - domain.size() - 1] == '.');
    return domain_ok && (cookie.path.empty() || path.starts_with(cookie.path));
  }

  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queued_;
  // One window exists from the start, so a test can emit to "main" without calling add_window().
  std::vector<std::string> windows_{"main"};
  std::vector<Emitted> emitted_;
  std::vector<shell::Cookie> cookies_;
  std::optional<std::string> cookie_error_;
  std::vector<std::string> cookie_requests_;
};

}  // namespace desktop::fakes
