// Scripted stand-ins for what the overlay link reaches outside itself: the desktop shell and the
// companion process.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "services/pelda_ipc/core.h"
#include "services/pelda_ipc/desktop.h"

namespace desktop::fakes {

// Records every call, in order, as "emit <event> <payload>", "focus", "store <id> <payload>",
// "unlisten".
class FakePeldaShell final : public services::pelda_ipc::PeldaShell {
 public:
  // The payload is written by dump() with no spaces, so emit("x", {{"a", 1}}) is recorded as `emit
  // x {"a":1}`; a test must compare against that compact form.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    add("emit " + std::string(event) + " " + payload.dump());
  }
  void focus_main_window() override { add("focus"); }
  void store_pending_navigation(const std::string& intent_id,
                                const nlohmann::json& payload) override {
    add("store " + intent_id + " " + payload.dump());
  }
  // The callback is dropped, so no dismissal can come back through this fake; only the word
  // "listen" is recorded.
  void listen_dismiss(std::function<void()>) override { add("listen"); }
  void unlisten_dismiss() override { add("unlisten"); }

  // Returns a copy made under the lock, so a test can inspect it while other threads go on
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // Every recording method goes through here, which puts calls from several threads into one
  // order.
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A companion that "runs" with a settable id; launches and stops are counted, failures injected.
class FakePeldaProcess final : public services::pelda_ipc::PeldaProcess {
 public:
  // Pass nullopt to begin with no child id.
  explicit FakePeldaProcess(std::optional<std::uint32_t> pid = 777) : pid_(pid) {}

  // The attempt is counted before the injected error is looked at: after fail_launches("x"), two
  // launches both return the error and launches() is 2. Neither outcome touches pid_.
  Status launch() override {
    std::lock_guard lock(mutex_);
    ++launches_;
    if (launch_error_) return Err(*launch_error_);
    return {};
  }
  // A coroutine that starts when it is awaited, so stops_ counts stops that were actually run, not
  // just requested.
  boost::asio::awaitable<Status> stop() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++stops_;
      // Copied out so that it runs with the lock released: a hook that calls set_pid() would
      // otherwise deadlock on this non-recursive mutex.
      hook = on_stop_;
    }
    if (hook) hook();
    co_return Status{};
  }
  // Runs inside each stop, as the companion's own going does.
  void on_stop(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_stop_ = std::move(hook);
  }
  std::optional<std::uint32_t> child_process_id() override {
    std::lock_guard lock(mutex_);
    return pid_;
  }

  // Launching and stopping leave the id alone; a test that wants it to change with them sets it
  // here, for example from the on_stop hook.
  void set_pid(std::optional<std::uint32_t> pid) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
  }
  // The error stays in force for each later launch until nullopt is passed.
  void fail_launches(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    launch_error_ = std::move(error);
  }
  int launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> pid_;
  std::optional<std::string> launch_error_;
  std::function<void()> on_stop_;
  int launches_ = 0;
  int stops_ = 0;
};

// The shell as the overlay link sees it: records emits and window actions; main-thread jobs
// run when the test drains them.
class FakePeldaDesktop final : public services::pelda_ipc::PeldaDesktop {
 public:
  // Fails until set_resource_dir() supplies a folder, since dir_ starts empty.
  Result<std::filesystem::path> resource_dir() const override {
    std::lock_guard lock(mutex_);
    if (!dir_) return Err(std::string("no resource folder"));
    return *dir_;
  }
  // Only queues, even when called on the main thread; the job waits for drain_main().
  void run_on_main(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  Status emit_all(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("emit " + std::string(event) + " " + payload.dump());
    }
    // Called after the lock is released, so a listener may call back into this object. The emit is
    // already recorded by then, ahead of whatever the listener adds.
    notify_listeners(event, payload);
    return {};
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return has_main_ && label == "main";
  }
  Status window_action(std::string_view label, WindowAction action) override {
    // Indexed by the enumerator's value, so the order here must match WindowAction, and a new
    // action needs its name added.
    static constexpr const char* kNames[] = {"show", "unminimize", "focus"};
    std::lock_guard lock(mutex_);
    // Recorded before the injected error is checked, so failed actions show up in calls() too.
    calls_.push_back(std::string(kNames[static_cast<int>(action)]) + " " + std::string(label));
    if (action_error_) return Err(*action_error_);
    return {};
  }

  // Runs the queued main-thread jobs on the calling thread.
  void drain_main() {
    // Takes one job at a time and runs it unlocked, so a job may queue another, which then runs in
    // this same drain. A job that keeps requeuing itself would keep this from returning.
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
      }
      job();
    }
  }
  void set_resource_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    dir_ = std::move(dir);
  }
  void remove_main_window() {
    std::lock_guard lock(mutex_);
    has_main_ = false;
  }
  void fail_window_actions(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    action_error_ = std::move(error);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> dir_;
  std::vector<std::function<void()>> jobs_;
  std::vector<std::string> calls_;
  bool has_main_ = true;
  std::optional<std::string> action_error_;
};

}  // namespace desktop::fakes
