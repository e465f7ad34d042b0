// An ApiClient whose three workflow operations answer from scripts, in order; every other
// operation fails. The count request can wait on a clock, so a test can hold a poll open.
#pragma once

#include <utility>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "services/api_client/api_client.h"

namespace desktop::test {

// Tests queue answers with the script_ methods and the operations pop them from the front, one per
// call. A single mutex guards the queues, the delays and the call log, and it is released before a
// coroutine waits on a clock.
class ScriptedApiClient final : public services::api_client::ApiClient {
 public:
  using ApiError = services::api_client::ApiError;
  using WorkflowAttention = services::api_client::WorkflowAttention;
  using WorkflowAttentionError = services::api_client::WorkflowAttentionError;
  using CountAnswer = Result<WorkflowAttention, WorkflowAttentionError>;
  using SessionAnswer = Result<bool, WorkflowAttentionError>;
  using PreferencesAnswer = Result<bool, ApiError>;
  using FlagsAnswer = Result<services::api_client::FeatureFlagsResponse, ApiError>;

  // Only the first of the three numbers is set; the other two stay 0.
  static CountAnswer count(std::string token, std::uint32_t total) {
    return WorkflowAttention{std::move(token), {total, 0, 0}};
  }
  // Returns a bare Err, which converts to a count answer as well as to a session answer, so it
  // fits either script.
  static Err<WorkflowAttentionError> session_gone(std::string text) {
    return Err(WorkflowAttentionError{WorkflowAttentionError::Kind::SessionGone, std::move(text),
                                      std::nullopt});
  }
  static Err<WorkflowAttentionError> failed(std::string text) {
    return Err(WorkflowAttentionError{WorkflowAttentionError::Kind::Failed, std::move(text),
                                      std::nullopt});
  }

  void script_count(CountAnswer answer) { push(counts_, std::move(answer)); }
  // Session checks and preferences answer true once their scripts are used up.
  void script_session(SessionAnswer answer) { push(sessions_, std::move(answer)); }
  void script_preferences(PreferencesAnswer answer) { push(preferences_, std::move(answer)); }
  // Unlike sessions and preferences, an empty flags script answers with an error.
  void script_flags(FlagsAnswer answer) { push(flags_, std::move(answer)); }
  // The next feature-flag requests wait this long on `clock` before answering.
  void delay_flags(runtime::Clock* clock, runtime::Clock::duration delay) {
    std::lock_guard lock(mutex_);
    // The clock is borrowed and must outlive the requests that wait on it. The delay stays in
    // force for later requests until it is set again; a null clock turns it off.
    flags_clock_ = clock;
    flags_delay_ = delay;
  }
  // The next count requests wait this long on `clock` before answering.
  void delay_counts(runtime::Clock* clock, runtime::Clock::duration delay) {
    std::lock_guard lock(mutex_);
    clock_ = clock;
    delay_ = delay;
  }

  // "count", "session <token>", "preferences <token>" in the order of the calls.
  std::vector<std::string> calls() const {
    // Flag requests appear here too, as "flags", and are added after their delay, whereas "count"
    // is added before its delay.
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Async<Result<WorkflowAttention, WorkflowAttentionError>> get_workflow_attention() override {
    runtime::Clock* clock = nullptr;
    runtime::Clock::duration delay{};
    {
      std::lock_guard lock(mutex_);
      // Logged before the wait, so a test can see that a poll has begun while it is still held
      // open.
      calls_.push_back("count");
      // Clock and delay are copied so that the lock can be dropped before the wait. Holding it
      // across the suspension would block the other methods, and the coroutine might resume on a
      // different thread than the one that locked.
      clock = clock_;
      delay = delay_;
    }
    if (clock) {
      // The deadline counts from the moment of the request: with the clock at 10 s and a delay of
      // 5 s it answers once the clock reaches 15 s.
      auto wait = clock->sleep_until(clock->now() + delay);
      co_await std::move(wait);
    }
    std::lock_guard lock(mutex_);
    // The script is consulted after the wait, so an answer added while the request was held open
    // is still used.
    if (counts_.empty()) co_return failed("nothing scripted");
    auto answer = std::move(counts_.front());
    counts_.pop_front();
    co_return answer;
  }
  Async<Result<bool, WorkflowAttentionError>> validate_workflow_session(
      std::string expected_token) override {
    // The token is written to the log but not compared with anything, so a test checks it through
    // calls(), for example as "session abc".
    co_return take(sessions_, "session " + expected_token, SessionAnswer(true));
  }
  Async<Result<bool, ApiError>> get_workflow_alert_preferences(
      std::string expected_token) override {
    co_return take(preferences_, "preferences " + expected_token, PreferencesAnswer(true));
  }

  Async<Result<services::api_client::UserProfile, ApiError>> get_user_profile() override {
    co_return unscripted();
  }
  Async<Result<bool, ApiError>> get_pelda_preferences() override { co_return unscripted(); }
  Async<Result<services::api_client::FeatureFlagsResponse, ApiError>> get_feature_flags() override {
    runtime::Clock* clock = nullptr;
    runtime::Clock::duration delay{};
    {
      std::lock_guard lock(mutex_);
      clock = flags_clock_;
      delay = flags_delay_;
    }
    if (clock) {
      auto wait = clock->sleep_until(clock->now() + delay);
      co_await std::move(wait);
    }
    co_return take(flags_, "flags", FlagsAnswer(unscripted()));
  }
  Async<std::optional<services::api_client::CreditBalanceResponse>> validate_credits() override {
    // The result type carries no error, so the absence of a balance stands for failure.
    co_return std::nullopt;
  }
  Async<Result<services::api_client::CreateMeetingResponse, ApiError>> create_meeting(
      std::string, std::optional<std::string>) override {
    co_return unscripted();
  }
  Async<Result<void, ApiError>> end_meeting(std::string) override { co_return unscripted(); }
  Async<Result<std::optional<bool>, ApiError>> create_transcript(
      std::string, services::transcription::TranscriptPayload) override {
    co_return unscripted();
  }
  Async<Result<std::optional<bool>, ApiError>> patch_transcript(
      std::string, services::transcription::TranscriptPayload) override {
    co_return unscripted();
  }
  Async<Result<std::string, ApiError>> get_transcription_token() override {
    co_return unscripted();
  }
  Async<Result<void, ApiError>> send_logs(services::cloud_logging::LogBatch) override {
    co_return unscripted();
  }

 private:
  static Err<ApiError> unscripted() { return Err(ApiError{"not scripted", std::nullopt}); }

  // The queue and the answer must agree on T, which is why the script_ methods take the full
  // Result type and let callers' values convert there.
  template <class T>
  void push(std::deque<T>& queue, T answer) {
    std::lock_guard lock(mutex_);
    queue.push_back(std::move(answer));
  }
  // Logging and popping happen under one lock, so the order of the log matches the order in which
  // answers were handed out, even with concurrent callers. The call is logged when the fallback is
  // used as well.
  template <class T>
  T take(std::deque<T>& queue, std::string call, T fallback) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (queue.empty()) return fallback;
    auto answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }

  mutable std::mutex mutex_;
  std::deque<CountAnswer> counts_;
  std::deque<SessionAnswer> sessions_;
  std::deque<PreferencesAnswer> preferences_;
  std::deque<FlagsAnswer> flags_;
  // Kept apart from the count delay, so a test can hold back flag requests while polls answer at
  // once, or the reverse.
  runtime::Clock* flags_clock_ = nullptr;
  runtime::Clock::duration flags_delay_{};
  std::vector<std::string> calls_;
  runtime::Clock* clock_ = nullptr;
  runtime::Clock::duration delay_{};
};

}  // namespace desktop::test
