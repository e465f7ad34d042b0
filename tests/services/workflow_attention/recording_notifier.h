// A WorkflowAttentionNotifier that records its calls as short texts ("set_badge 3",
// "clear_badge", "emit 3 from 0", "should_notify", "notify 3") and fails or refuses on demand.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <fmt/format.h>

#include "services/workflow_attention/notifier.h"

namespace desktop::test {

// One mutex guards the recordings and the scripted behaviour, so a test may change or read them
// while the code under test runs on another thread.
class RecordingNotifier final : public services::workflow_attention::WorkflowAttentionNotifier {
 public:
  using Changed = services::workflow_attention::WorkflowAttentionChanged;

  // Errors every later call of that kind answers, until cleared with nullopt.
  void fail_badge(std::optional<std::string> error) { set(badge_error_, std::move(error)); }
  // A failing emit is still recorded, both in calls() and in emitted().
  void fail_emit(std::optional<std::string> error) { set(emit_error_, std::move(error)); }
  void fail_notify(std::optional<std::string> error) { set(notify_error_, std::move(error)); }
  // Answers of should_notify in order; once used up, `looking_away`.
  void answer_should_notify(std::deque<bool> answers) {
    std::lock_guard lock(mutex_);
    // Replaces answers that are still unused instead of adding to them.
    should_notify_answers_ = std::move(answers);
  }
  void set_looking_away(bool away) {
    std::lock_guard lock(mutex_);
    looking_away_ = away;
  }
  // Runs inside each should_notify call, before it answers.
  void on_should_notify(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    should_notify_hook_ = std::move(hook);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Changed> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<Changed> notified() const {
    std::lock_guard lock(mutex_);
    return notified_;
  }
  // Forgets what was recorded but keeps the scripted errors, the remaining answers and the hook,
  // so a test can clear after its setup phase.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    emitted_.clear();
    notified_.clear();
  }

  Async<Status> set_badge(std::uint32_t count) override {
    // The error slot is passed by reference and read inside record, under the lock. clear_badge
    // uses the same slot, so fail_badge affects both calls.
    co_return record(fmt::format("set_badge {}", count), badge_error_);
  }
  Async<Status> clear_badge() override { co_return record("clear_badge", badge_error_); }
  Async<Status> emit_changed(Changed event) override {
    {
      std::lock_guard lock(mutex_);
      // Stored before the call text and under a separate lock, so another thread may briefly see
      // the event without its entry in calls().
      emitted_.push_back(event);
    }
    co_return record(fmt::format("emit {} from {}", event.total, event.previous_total),
                     emit_error_);
  }
  Async<bool> should_notify() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // The hook is copied out and run without the lock, because it may call back into this object
      // and the mutex is not recursive.
      hook = should_notify_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    // Recorded after the hook, so calls made by the hook come before "should_notify" in the list.
    calls_.push_back("should_notify");
    // With answers {false, true} scripted and looking_away_ true, three calls give false, true and
    // then true from the fallback.
    if (should_notify_answers_.empty()) co_return looking_away_;
    bool answer = should_notify_answers_.front();
    should_notify_answers_.pop_front();
    co_return answer;
  }
  Async<Status> notify(Changed event) override {
    {
      std::lock_guard lock(mutex_);
      notified_.push_back(event);
    }
    co_return record(fmt::format("notify {}", event.total), notify_error_);
  }

 private:
  void set(std::optional<std::string>& slot, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    slot = std::move(value);
  }
  // Logs the call first and then answers, so a failed call leaves the same trace as a successful
  // one. The error is copied and stays set for later calls.
  Status record(std::string call, const std::optional<std::string>& error) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (error) return Err(*error);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Changed> emitted_;
  std::vector<Changed> notified_;
  std::optional<std::string> badge_error_;
  std::optional<std::string> emit_error_;
  std::optional<std::string> notify_error_;
  std::deque<bool> should_notify_answers_;
  // Without any script the user counts as away, so should_notify answers true.
  bool looking_away_ = true;
  std::function<void()> should_notify_hook_;
};

}  // namespace desktop::test
