// ApiClient over HTTP: one request per operation to the API base, with the session token from
// the token provider. Copies share the connection pool and the scope flag.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "services/api_client/api_client.h"
#include "services/api_client/token_provider.h"

namespace desktop::services::api_client {

class CurlTransport;

// Per-request limits on the whole exchange. Requests the service may leave unanswered without
// a limit of their own get the backstop, so that no caller can hang for ever.
struct RequestTimeouts {
  std::chrono::milliseconds quick{10'000};     // preferences, workflow attention
  std::chrono::milliseconds standard{30'000};  // meetings, log upload
  std::chrono::milliseconds backstop{60'000};  // every other request
};

class HttpApiClient final : public ApiClient {
 public:
  // `api_base` is the API's address, its path ending in "/api" without a trailing slash;
  // `environment` names the deployment in the user agent.
  static Result<HttpApiClient> create(std::string api_base, std::shared_ptr<TokenProvider> tokens,
                                      std::string app_version, std::string_view environment,
                                      RequestTimeouts timeouts = {});

  // The client with `scope` in place of its own flag.
  HttpApiClient with_transcript_write_scope(std::shared_ptr<TranscriptWriteScope> scope) &&;

  Async<Result<UserProfile, ApiError>> get_user_profile() override;
  Async<Result<bool, ApiError>> get_pelda_preferences() override;
  Async<Result<FeatureFlagsResponse, ApiError>> get_feature_flags() override;
  Async<std::optional<CreditBalanceResponse>> validate_credits() override;
  Async<Result<CreateMeetingResponse, ApiError>> create_meeting(
      std::string title, std::optional<std::string> idempotency_key) override;
  Async<Result<void, ApiError>> end_meeting(std::string meeting_id) override;
  Async<Result<std::optional<bool>, ApiError>> create_transcript(
      std::string meeting_id, records::TranscriptPayload payload) override;
  Async<Result<std::optional<bool>, ApiError>> patch_transcript(
      std::string meeting_id, records::TranscriptPayload payload) override;
  Async<Result<std::string, ApiError>> get_transcription_token() override;
  Async<Result<void, ApiError>> send_logs(records::LogBatch batch) override;
  Async<Result<bool, ApiError>> get_workflow_alert_preferences(std::string expected_token) override;
  Async<Result<bool, WorkflowAttentionError>> validate_workflow_session(
      std::string expected_token) override;
  Async<Result<WorkflowAttention, WorkflowAttentionError>> get_workflow_attention() override;

 private:
  HttpApiClient() = default;
  std::string version_header_value() const;
  Async<Result<std::optional<bool>, ApiError>> save_transcript(bool create, std::string meeting_id,
                                                               records::TranscriptPayload payload);

  std::string api_base_;
  std::string app_version_;
  std::shared_ptr<TokenProvider> tokens_;
  std::shared_ptr<CurlTransport> transport_;
  std::shared_ptr<TranscriptWriteScope> scope_;
  RequestTimeouts timeouts_;
};

// An error body cut to `limit` bytes on a character boundary, with the count of bytes dropped;
// malformed UTF-8 becomes U+FFFD.
std::string truncate_error_body(std::string_view body, std::size_t limit = 200);

// `segment` percent-encoded so that it stays one path segment.
std::string encode_path_segment(std::string_view segment);

}  // namespace desktop::services::api_client
