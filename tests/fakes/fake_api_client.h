// An ApiClient each test scripts. Every operation answers from its own lane: scripted answers in
// call order, each after an optional wait on the fake's clock, then the lane's fallback; a held
// lane keeps its calls waiting until released. Every call is recorded.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "services/api_client/api_client.h"

namespace desktop::testing {

class FakeApiClient final : public services::api_client::ApiClient {
 public:
  using ApiError = services::api_client::ApiError;
  using AttentionError = services::api_client::WorkflowAttentionError;
  using Payload = records::TranscriptPayload;
  using LogBatch = records::LogBatch;
  using SaveResult = Result<std::optional<bool>, ApiError>;
  using AttentionResult = Result<services::api_client::WorkflowAttention, AttentionError>;
  using SessionResult = Result<bool, AttentionError>;

  enum class Op : std::uint8_t {
    GetUserProfile,
    GetPeldaPreferences,
    GetFeatureFlags,
    ValidateCredits,
    CreateMeeting,
    EndMeeting,
    CreateTranscript,
    PatchTranscript,
    GetTranscriptionToken,
    SendLogs,
    GetWorkflowAlertPreferences,
    ValidateWorkflowSession,
    GetWorkflowAttention,
  };
  // The interface's name of the operation.
  static const char* name(Op op);

  template <class T>
  struct Answer {
    template <class R>
    requires std::constructible_from<T, R> Answer(R&& r, runtime::Clock::duration wait = {},
                                                  std::string raise = {})
        : result(std::forward<R>(r)), delay(wait), throws(std::move(raise)) {}

    T result;
    runtime::Clock::duration delay{};  // waited on the fake's clock before answering
    std::string throws;                // set: the call throws this instead of answering
  };

  template <class T>
  class Lane {
   public:
    explicit Lane(Answer<T> fallback) : otherwise_([fallback] { return fallback; }) {}

    // The next call gets `answer`.
    void script(Answer<T> answer) {
      std::lock_guard lock(mu_);
      scripted_.push_back(std::move(answer));
    }
    // What a call gets once the scripted answers are used up: a fixed answer, or one made at
    // the call (which may look at the clock).
    void otherwise(Answer<T> answer) {
      otherwise([answer] { return answer; });
    }
    void otherwise(std::function<Answer<T>()> make) {
      std::lock_guard lock(mu_);
      otherwise_ = std::move(make);
    }
    // Calls wait (after their delay) until release(), which lets every waiting one go.
    void hold() {
      std::lock_guard lock(mu_);
      held_ = true;
    }
    void release() {
      std::vector<runtime::OneshotSender<bool>> waiting;
      {
        std::lock_guard lock(mu_);
        held_ = false;
        waiting.swap(waiting_);
      }
      for (auto& w : waiting) w.send(true);
    }

   private:
    friend class FakeApiClient;

    Answer<T> take() {
      std::lock_guard lock(mu_);
      if (scripted_.empty()) return otherwise_();
      auto answer = std::move(scripted_.front());
      scripted_.pop_front();
      return answer;
    }
    // Empty when the lane is not held.
    std::optional<runtime::OneshotReceiver<bool>> gate() {
      std::lock_guard lock(mu_);
      if (!held_) return std::nullopt;
      auto [tx, rx] = runtime::oneshot<bool>();
      waiting_.push_back(std::move(tx));
      return std::move(rx);
    }

    std::mutex mu_;
    std::deque<Answer<T>> scripted_;
    std::function<Answer<T>()> otherwise_;
    bool held_ = false;
    std::vector<runtime::OneshotSender<bool>> waiting_;
  };

  struct Call {
    Op op;
    std::string argument;             // the meeting id, or the token a workflow call expects
    runtime::Clock::time_point at{};  // by the fake's clock, when it has one
    bool ok = true;                   // the answer it took is a success
    bool user_scope = false;          // what `scope` said when the call went out
    std::size_t items = 0;            // the records of a batch, the segments of a payload
    bool kept = true;                 // its body was kept
    Payload payload;
    LogBatch batch;
  };

  // Without a clock, answers cannot wait and calls carry no time.
  explicit FakeApiClient(std::shared_ptr<runtime::Clock> clock = nullptr);

  // The scope flag the transcript writes go out by; none: the workspace's.
  std::shared_ptr<services::api_client::TranscriptWriteScope> scope;

  // An unscripted call succeeds where success carries nothing (no verdict, true, no balance);
  // where it would carry a record it fails with "not scripted".
  Lane<Result<services::api_client::UserProfile, ApiError>> user_profile{not_scripted()};
  Lane<Result<bool, ApiError>> pelda_preferences{true};
  Lane<Result<services::api_client::FeatureFlagsResponse, ApiError>> feature_flags{not_scripted()};
  Lane<std::optional<services::api_client::CreditBalanceResponse>> credits{std::nullopt};
  Lane<Result<services::api_client::CreateMeetingResponse, ApiError>> new_meeting{not_scripted()};
  Lane<Result<void, ApiError>> meeting_end{Result<void, ApiError>{}};
  // Both transcript writes, POST and PATCH, in the order they come: a save's retries mix them.
  Lane<SaveResult> transcript_writes{std::optional<bool>{}};
  Lane<Result<std::string, ApiError>> transcription_token{not_scripted()};
  Lane<Result<void, ApiError>> logs{Result<void, ApiError>{}};
  Lane<Result<bool, ApiError>> alert_preferences{true};
  Lane<SessionResult> session{true};
  Lane<AttentionResult> attention{attention_failed("not scripted")};

  static Err<ApiError> not_scripted() { return Err(ApiError{"not scripted", std::nullopt}); }
  static AttentionResult attention_total(std::string token, std::uint32_t total);
  static Err<AttentionError> session_gone(std::string text);
  static Err<AttentionError> attention_failed(std::string text);

  // Every call, or only those of the operations `only` names.
  std::vector<Call> calls(const std::vector<Op>& only = {}) const;
  std::vector<Op> ops(const std::vector<Op>& only = {}) const;
  // Each call as its operation's name, then its argument when it has one.
  std::vector<std::string> names() const;
  // The kept bodies of the log uploads, in order.
  std::vector<LogBatch> batches() const;
  void clear_calls();
  // Off: calls keep their item counts but not their bodies, for floods.
  void keep_bodies(bool keep);
  int in_flight() const;
  // The most calls that were waiting for their answer at once.
  int most_in_flight() const;

  Async<Result<services::api_client::UserProfile, ApiError>> get_user_profile() override;
  Async<Result<bool, ApiError>> get_pelda_preferences() override;
  Async<Result<services::api_client::FeatureFlagsResponse, ApiError>> get_feature_flags() override;
  Async<std::optional<services::api_client::CreditBalanceResponse>> validate_credits() override;
  Async<Result<services::api_client::CreateMeetingResponse, ApiError>> create_meeting(
      std::string title, std::optional<std::string> idempotency_key) override;
  Async<Result<void, ApiError>> end_meeting(std::string meeting_id) override;
  Async<SaveResult> create_transcript(std::string meeting_id, Payload payload) override;
  Async<SaveResult> patch_transcript(std::string meeting_id, Payload payload) override;
  Async<Result<std::string, ApiError>> get_transcription_token() override;
  Async<Result<void, ApiError>> send_logs(LogBatch batch) override;
  Async<Result<bool, ApiError>> get_workflow_alert_preferences(std::string expected_token) override;
  Async<SessionResult> validate_workflow_session(std::string expected_token) override;
  Async<AttentionResult> get_workflow_attention() override;

 private:
  template <class T>
  Async<T> answer(Lane<T>& lane, Call call);
  Async<SaveResult> write(Op op, std::string meeting_id, Payload payload);

  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  bool keep_bodies_ = true;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
};

}  // namespace desktop::testing
