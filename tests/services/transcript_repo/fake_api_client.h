// An ApiClient whose transcript writes are recorded and answered from a script, each answer
// after an optional wait on a clock. Every other operation fails.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "services/api_client/api_client.h"

namespace desktop::testing {

// Picks the reply for each transcript write and records the write, so a test can set up answers
// first and read the traffic afterwards. create_transcript() and patch_transcript() both go
// through write(), which takes an answer, records the call, waits on the clock and then returns. A
// scripted answer comes before the hang window, and the window before plain success. One mutex
// guards the queue, the record, the counters and the profile, and it is released while a write
// waits for its answer.
class FakeApiClient final : public services::api_client::ApiClient {
 public:
  using ApiError = services::api_client::ApiError;
  using SaveResult = Result<std::optional<bool>, ApiError>;
  using Payload = services::transcription::TranscriptPayload;

  // Left at its defaults this is a success with an empty optional and no wait, which is what
  // write() starts from when nothing is scripted.
  struct Answer {
    SaveResult result = std::optional<bool>{};
    runtime::Clock::duration delay{};
  };
  struct Call {
    std::string method;  // "POST" or "PATCH"
    std::string meeting_id;
    Payload payload;
    // Settled when the write arrives, so a write still waiting out its delay already shows its
    // result here.
    bool ok = true;           // answered with success
    bool user_scope = false;  // what `scope` said when the write went out
  };

  explicit FakeApiClient(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

  // The scope flag the writes go out by, as the real client's; none: the workspace's.
  std::shared_ptr<services::api_client::TranscriptWriteScope> scope;

  // The next transcript write gets `answer`; unscripted writes succeed without a verdict.
  void script(Answer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  void script(SaveResult result) { script(Answer{std::move(result), {}}); }
  // Until `until`, unscripted writes hang for `timeout` and then fail as a client time-out would.
  void hang_until(runtime::Clock::time_point until, runtime::Clock::duration timeout) {
    // What counts is when a write starts: with `until` at 60 s and `timeout` 10 s, an unscripted
    // write at 59 s fails at 69 s, and one at 60 s succeeds at once.
    std::lock_guard lock(mu_);
    hang_until_ = until;
    hang_timeout_ = timeout;
  }
  // The most writes that were waiting for their answer at once.
  int most_in_flight() const {
    std::lock_guard lock(mu_);
    return most_in_flight_;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    // calls() takes the lock itself and returns a copy; locking mu_ here too would lock it twice
    // on one thread, which std::mutex does not allow.
    for (auto& c : calls()) out.push_back(c.method);
    return out;
  }
  void set_profile(Result<services::api_client::UserProfile, ApiError> profile) {
    std::lock_guard lock(mu_);
    profile_ = std::move(profile);
  }

  Async<Result<services::api_client::UserProfile, ApiError>> get_user_profile() override {
    // No co_await follows, so the lock is not carried over a suspension.
    std::lock_guard lock(mu_);
    co_return profile_;
  }
  Async<Result<bool, ApiError>> get_pelda_preferences() override { co_return unused(); }
  Async<Result<services::api_client::FeatureFlagsResponse, ApiError>> get_feature_flags() override {
    co_return unused();
  }
  Async<std::optional<services::api_client::CreditBalanceResponse>> validate_credits() override {
    co_return std::nullopt;
  }
  Async<Result<services::api_client::CreateMeetingResponse, ApiError>> create_meeting(
      std::string, std::optional<std::string>) override {
    co_return unused();
  }
  Async<Result<void, ApiError>> end_meeting(std::string) override { co_return unused(); }
  Async<SaveResult> create_transcript(std::string meeting_id, Payload payload) override {
    return write("POST", std::move(meeting_id), std::move(payload));
  }
  Async<SaveResult> patch_transcript(std::string meeting_id, Payload payload) override {
    return write("PATCH", std::move(meeting_id), std::move(payload));
  }
  Async<Result<std::string, ApiError>> get_transcription_token() override { co_return unused(); }
  Async<Result<void, ApiError>> send_logs(services::cloud_logging::LogBatch) override {
    co_return unused();
  }
  Async<Result<bool, ApiError>> get_workflow_alert_preferences(std::string) override {
    co_return unused();
  }
  Async<Result<bool, services::api_client::WorkflowAttentionError>> validate_workflow_session(
      std::string) override {
    co_return Err(services::api_client::WorkflowAttentionError{
        services::api_client::WorkflowAttentionError::Kind::Failed, "unused", std::nullopt});
  }
  Async<
      Result<services::api_client::WorkflowAttention, services::api_client::WorkflowAttentionError>>
  get_workflow_attention() override {
    co_return Err(services::api_client::WorkflowAttentionError{
        services::api_client::WorkflowAttentionError::Kind::Failed, "unused", std::nullopt});
  }

 private:
  static Err<ApiError> unused() { return Err(ApiError{"not used by these tests", std::nullopt}); }

  Async<SaveResult> write(std::string method, std::string meeting_id, Payload payload) {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      } else if (clock_->now() < hang_until_) {
        answer = {Err(ApiError{"HTTP request failed: Operation timed out", std::nullopt, true}),
                  hang_timeout_};
      }
      // Recorded before the wait, so calls() keeps the order of arrival even when a later write is
      // answered sooner.
      calls_.push_back({std::move(method), std::move(meeting_id), std::move(payload),
                        answer.result.ok(), scope && scope->user.load()});
      // Two writes of 5 s each, started at 0 s and 3 s, bring the peak to 2; run one after the
      // other they leave it at 1.
      most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    }
    // The lock has been let go, so other writes can arrive and overlap during the sleep. A zero
    // delay skips the sleep, and the answer comes without the clock having to move.
    if (answer.delay.count() > 0) co_await clock_->sleep(answer.delay);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    co_return answer.result;
  }

  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Call> calls_;
  // The clock's zero point: until hang_until() is called, no write at or after it hangs.
  runtime::Clock::time_point hang_until_{};
  runtime::Clock::duration hang_timeout_{};
  int in_flight_ = 0;
  int most_in_flight_ = 0;
  Result<services::api_client::UserProfile, ApiError> profile_ =
      Err(ApiError{"no profile", std::nullopt});
};

}  // namespace desktop::testing
