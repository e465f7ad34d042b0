// An AttentionShell for tests: scripted window answers, recorded overlay icons and emits, and a
// main-thread queue that runs jobs at once or keeps them until the test drains it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_app_handle.h"
#include "services/workflow_attention/shell_workflow_notification.h"

namespace desktop::test {

class FakeAttentionShell final : public services::workflow_attention::AttentionShell {
 public:
  using OverlayBadge = services::workflow_attention::OverlayBadge;

  struct Emitted {
    std::string label;
    std::string event;
    std::string payload;
  };

  // Window "main" and its answers.
  bool main_exists = true;
  Result<bool> visible = true;
  Result<bool> minimized = false;
  Result<bool> focused = true;
  std::optional<std::string> overlay_error;
  // Set: post fails with it.
  std::optional<std::string> post_error;
  // False: posted jobs wait for drain().
  bool run_posted_at_once = true;

  Status post(std::function<void()> job) override {
    std::unique_lock lock(mutex_);
    if (post_error) return Err(*post_error);
    if (!run_posted_at_once) {
      main_.run_on_main(std::move(job));
      return {};
    }
    lock.unlock();
    job();
    return {};
  }
  // Runs the jobs kept so far on the calling thread; how many ran.
  int drain() { return main_.drain_main(); }

  bool has_window(std::string_view label) override { return label == "main" && main_exists; }
  Result<bool> is_visible(std::string_view) override { return query("visible", visible); }
  Result<bool> is_minimized(std::string_view) override { return query("minimized", minimized); }
  Result<bool> is_focused(std::string_view) override { return query("focused", focused); }
  Status set_overlay_icon(std::string_view, std::optional<OverlayBadge> badge) override {
    std::lock_guard lock(mutex_);
    if (overlay_error) return Err(*overlay_error);
    overlays_.push_back(std::move(badge));
    return {};
  }
  Status emit_to(std::string_view label, std::string_view event,
                 const std::string& payload) override {
    std::lock_guard lock(mutex_);
    if (!has_window(label)) return Err(std::string("window not found: ") + std::string(label));
    emitted_.push_back({std::string(label), std::string(event), payload});
    return {};
  }

  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::vector<std::optional<OverlayBadge>> overlays() const {
    std::lock_guard lock(mutex_);
    return overlays_;
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  Result<bool> query(const char* name, const Result<bool>& answer) {
    std::lock_guard lock(mutex_);
    queries_.push_back(name);
    return answer;
  }

  mutable std::mutex mutex_;
  fakes::FakeAppHandle main_;  // its queue stands in for the main thread's
  std::vector<std::string> queries_;
  std::vector<std::optional<OverlayBadge>> overlays_;
  std::vector<Emitted> emitted_;
};

}  // namespace desktop::test
