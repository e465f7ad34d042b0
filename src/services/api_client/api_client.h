// The program's interface to the service's REST API. Every operation is asynchronous and
// completes on the caller's executor; any number may run at once from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"
#include "services/api_client/records.h"
#include "records/transcript_segment.h"
#include "records/log_batch.h"

namespace desktop::services::api_client {

// An operation's failure: its text, and the answer's status when a status caused it, so that
// callers match on the number rather than on digits inside the text.
struct ApiError {
  std::string message;
  std::optional<std::uint16_t> status;
  // A write that may have reached the service though no answer came (a time-out, a connection
  // lost after sending): the service may have acted on it.
  bool unanswered = false;
};

struct WorkflowAttentionError {
  enum class Kind : std::uint8_t { SessionGone, Failed };
  Kind kind;
  std::string message;
  std::optional<std::uint16_t> status;
};

// Which scope transcript saves write to: false (the initial value) is the workspace scope, true
// the user scope. Shared between the capture command that writes it and the client.
struct TranscriptWriteScope {
  std::atomic<bool> user{false};

  // "user" or "workspace", from one atomic load.
  const char* header_value() const { return user.load() ? "user" : "workspace"; }
};

// The session token that was sent, with the count it fetched.
struct WorkflowAttention {
  std::string token;
  WorkflowAttentionResponse response;
};

class ApiClient {
 public:
  template <class T>
  using Async = boost::asio::awaitable<T>;

  virtual ~ApiClient() = default;

  virtual Async<Result<UserProfile, ApiError>> get_user_profile() = 0;
  // Whether the overlay is enabled.
  virtual Async<Result<bool, ApiError>> get_pelda_preferences() = 0;
  virtual Async<Result<FeatureFlagsResponse, ApiError>> get_feature_flags() = 0;
  // Never fails: none when credits remain, the balance when the service refused for lack of
  // credit, an empty record (after an error log) on any other outcome.
  virtual Async<std::optional<CreditBalanceResponse>> validate_credits() = 0;
  virtual Async<Result<CreateMeetingResponse, ApiError>> create_meeting(
      std::string title, std::optional<std::string> idempotency_key) = 0;
  virtual Async<Result<void, ApiError>> end_meeting(std::string meeting_id) = 0;
  // The payload goes out in its cloud form; the answer is the capture-primary verdict, if any.
  virtual Async<Result<std::optional<bool>, ApiError>> create_transcript(
      std::string meeting_id, records::TranscriptPayload payload) = 0;
  virtual Async<Result<std::optional<bool>, ApiError>> patch_transcript(
      std::string meeting_id, records::TranscriptPayload payload) = 0;
  virtual Async<Result<std::string, ApiError>> get_transcription_token() = 0;
  // The batch goes out as its compact JSON, keys in their fixed order.
  virtual Async<Result<void, ApiError>> send_logs(records::LogBatch batch) = 0;
  virtual Async<Result<bool, ApiError>> get_workflow_alert_preferences(
      std::string expected_token) = 0;
  virtual Async<Result<bool, WorkflowAttentionError>> validate_workflow_session(
      std::string expected_token) = 0;
  virtual Async<Result<WorkflowAttention, WorkflowAttentionError>> get_workflow_attention() = 0;
};

}  // namespace desktop::services::api_client

template <>
struct fmt::formatter<desktop::services::api_client::ApiError> : fmt::formatter<std::string_view> {
  auto format(const desktop::services::api_client::ApiError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

template <>
struct fmt::formatter<desktop::services::api_client::WorkflowAttentionError>
    : fmt::formatter<std::string_view> {
  auto format(const desktop::services::api_client::WorkflowAttentionError& e,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
