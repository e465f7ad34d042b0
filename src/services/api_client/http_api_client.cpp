/*
 * Carries out each API operation by building a request, awaiting the transport and turning the
 * answer into a typed result or an error text. The usual path is token lookup, request, then
 * checks in a fixed order: transport error, status, body error, parse. The order matters because a
 * transport error means there is no status to judge, while a body error can come with a good
 * status. The token is looked up anew on each call, so a changed session takes effect without
 * rebuilding the client. The transport and the transcript scope flag are the state that copies of
 * a client share.
 */
#include "services/api_client/http_api_client.h"

#include <utility>

#include "runtime/ascii.h"
#include "runtime/log.h"
#include "runtime/strict_json.h"
#include "runtime/utf8.h"
#include "services/api_client/curl_transport.h"

namespace desktop::services::api_client {

namespace {

constexpr std::string_view kTarget = "desktop_lib::services::api_client::http_api_client";
constexpr std::string_view kJson = "application/json";
// Applies to create_meeting and end_meeting, which ask status_with_body to truncate; the other
// operations that quote a body get the larger limit below.
constexpr std::size_t kErrorBodyLimit = 200;
// Operations that quote "the whole body" still stop here: error texts end up in log lines.
constexpr std::size_t kQuotedBodyLimit = 1000;

using Kind = WorkflowAttentionError::Kind;

// Not the test everywhere: validate_credits and save_transcript want exact codes, and
// get_pelda_preferences refuses only 4xx and 5xx. A 3xx left as the answer to a write counts as a
// failure here.
bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// An error answer's body as quoted in a text: cut to `limit` bytes so that a hostile or broken
// server cannot blow up the error texts and log lines; an unreadable body counts as empty, one
// over the transport's limit is quoted from its first bytes.
std::string error_body(const HttpResponse& r, std::size_t limit) {
  // Must come before the body_error test: an oversized body sets both, and the other order would
  // quote nothing. The full length is unknown, so the text gives the bytes received as a lower
  // bound.
  if (r.body_over_limit)
    return fmt::format("{}... [truncated; the body has more than {} bytes]",
                       runtime::utf8::valid(runtime::utf8::cut(r.body, limit)), r.body.size());
  if (r.body_error) return std::string();
  return truncate_error_body(r.body, limit);
}

// Compact output with non-ASCII text left as UTF-8. The replace handler puts U+FFFD in place of
// malformed UTF-8; the library's default would throw instead, out of the calling coroutine.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For errors that no HTTP status explains: token lookup, transport, and also a 2xx answer that
// could not be read or parsed.
ApiError failure(std::string message) {
  return ApiError{std::move(message), std::nullopt};
}

ApiError status_failure(std::string message, int status) {
  return ApiError{std::move(message), static_cast<std::uint16_t>(status)};
}

// "{what} failed with status: {status} and body: {body}"
ApiError status_with_body(std::string_view what, const HttpResponse& r, bool truncate) {
  // For example, a 404 with the body "gone" from end_meeting gives "End meeting failed with
  // status: 404 Not Found and body: gone".
  std::string body = error_body(r, truncate ? kErrorBodyLimit : kQuotedBodyLimit);
  return status_failure(fmt::format("{} failed with status: {} and body: {}", what,
                                    status_with_reason(r.status), body),
                        r.status);
}

WorkflowAttentionError attention_error(Kind kind, std::string message,
                                       std::optional<std::uint16_t> status = std::nullopt) {
  return WorkflowAttentionError{kind, std::move(message), status};
}

// Collects one request through chained calls. The setters return a reference, so a chain works on
// a temporary within one expression, and a named builder can take headers conditionally. Fields
// without a setter keep their defaults, which leaves the 4 MiB body limit in force and no separate
// connect or stall limit.
class RequestBuilder {
 public:
  RequestBuilder(const std::string& base, std::string_view method, std::string_view path,
                 std::chrono::milliseconds timeout) {
    request_.method = std::string(method);
    // Plain concatenation: the path must begin with "/" and have its variable parts already
    // percent-encoded.
    request_.url = base + std::string(path);
    request_.timeout = timeout;
  }
  RequestBuilder& header(std::string_view name, std::string_view value) {
    request_.headers.emplace_back(std::string(name), std::string(value));
    return *this;
  }
  RequestBuilder& body(std::string text) {
    request_.body = std::move(text);
    return *this;
  }
  // Moves the request out, so it has to be the last call on a builder.
  HttpRequest take() { return std::move(request_); }

 private:
  HttpRequest request_;
};

}  // namespace

// The limit counts bytes of the raw body. Repair comes after the cut, because U+FFFD takes three
// bytes and would distort the count. 250 ASCII bytes with a limit of 200 give the first 200 and
// "... [truncated 50 bytes]". If the limit falls inside a character, that character goes too and
// the count grows by its kept-back bytes.
std::string truncate_error_body(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return runtime::utf8::valid(body);
  auto kept = runtime::utf8::cut(body, limit);
  return fmt::format("{}... [truncated {} bytes]", runtime::utf8::valid(kept),
                     body.size() - kept.size());
}

// Works byte by byte, so "a/b" becomes "a%2Fb" and a two-byte character such as C3 A9 becomes
// "%C3%A9". Pass raw text: "%" is encoded as well, so "%20" would turn into "%2520".
std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be resolved away as dot segments; encoded they stay a name.
  bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos &&
                   segment.size() <= 2;
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte from 0x80 up would be negative and the
  // shift below would index outside kHex. 0xC3 splits into 12 and 3, hence "C3".
  for (unsigned char c : segment) {
    // Explicit ASCII ranges keep the result independent of the locale. A dot is encoded only when
    // the whole segment is "." or ".."; "a.b" and "..." pass unchanged.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Sends nothing and fetches no token; setting up the transport is the one step that reports
// failure. `tokens` must not be null, since the operations use it without a check.
Result<HttpApiClient> HttpApiClient::create(std::string api_base,
                                            std::shared_ptr<TokenProvider> tokens,
                                            std::string app_version, std::string_view environment,
                                            RequestTimeouts timeouts) {
  auto transport = CurlTransport::create(fmt::format("Kestrum Desktop App/{}", environment));
  if (!transport) return Err("Failed to create HTTP client: " + transport.error());
  HttpApiClient client;
  client.api_base_ = std::move(api_base);
  client.app_version_ = std::move(app_version);
  client.tokens_ = std::move(tokens);
  client.transport_ = std::move(*transport);
  // Gives the client a flag from the start, so save_transcript can read it even if
  // with_transcript_write_scope is never called.
  client.scope_ = std::make_shared<TranscriptWriteScope>();
  client.timeouts_ = timeouts;
  return client;
}

// Callable only on a temporary or a moved client, and leaves that object moved from. `scope` must
// not be null, because save_transcript dereferences it unchecked. Copies made earlier keep their
// former flag.
HttpApiClient HttpApiClient::with_transcript_write_scope(
    std::shared_ptr<TranscriptWriteScope> scope) && {
  scope_ = std::move(scope);
  return std::move(*this);
}

std::string HttpApiClient::version_header_value() const {
  // The transport refuses an invalid header value as a transport error, so a bad version string
  // would fail each request that carries it. The fallback lets them go out, at the price of one
  // log entry per call.
  if (is_valid_header_value(app_version_)) return app_version_;
  log::error(kTarget,
             "Failed to create HeaderValue from app_version '{}': failed to parse header value. "
             "Falling back to '0.0.0'.",
             app_version_);
  return "0.0.0";
}

// Like the other coroutines here, it reads members after suspending, so the client must outlive
// the awaitable. Parameters are taken by value for the same reason: they then live in the
// coroutine's frame.
ApiClient::Async<Result<UserProfile, ApiError>> HttpApiClient::get_user_profile() {
  auto token = co_await tokens_->get_token();
  // The provider's text goes to the caller unchanged, and no request is sent.
  if (!token) co_return Err(failure(std::move(token).error()));
  auto r =
      co_await transport_->perform(RequestBuilder(api_base_, "GET", "/users/me", timeouts_.backstop)
                                       .header("Authorization", *token)
                                       .header("Accept", kJson)
                                       .header("Content-Type", kJson)
                                       .take());
  if (r.transport_error) co_return Err(failure("Failed to send request: " + *r.transport_error));
  if (!is_success(r.status)) co_return Err(status_with_body("API call", r, false));
  if (r.body_error) co_return Err(failure("Failed to parse user profile: " + *r.body_error));
  auto profile = read_user_profile(r.body);
  if (!profile) co_return Err(failure("Failed to parse user profile: " + profile.error()));
  co_return std::move(*profile);
}

ApiClient::Async<Result<bool, ApiError>> HttpApiClient::get_pelda_preferences() {
  auto token = co_await tokens_->get_token();
  if (!token) co_return Err(failure(std::move(token).error()));
  auto r = co_await transport_->perform(
      RequestBuilder(api_base_, "GET", "/users/me/preferences", timeouts_.quick)
          .header("Authorization", *token)
          .header("Accept", kJson)
          .take());
  constexpr std::string_view kFailed = "Pelda preference request failed: ";
  if (r.transport_error) co_return Err(failure(std::string(kFailed) + *r.transport_error));
  // Narrower than is_success: any status outside 400 to 599 goes on to the parser. A 404 reads
  // "Pelda preference request failed: HTTP status client error (404 Not Found)"; the body is not
  // quoted.
  if (r.status >= 400 && r.status <= 599) {
    std::string_view side = r.status < 500 ? "client" : "server";
    co_return Err(status_failure(
        fmt::format("{}HTTP status {} error ({})", kFailed, side, status_with_reason(r.status)),
        r.status));
  }
  if (r.body_error) co_return Err(failure("Invalid Pelda preferences: " + *r.body_error));
  auto prefs = read_pelda_preferences(r.body);
  if (!prefs) co_return Err(failure("Invalid Pelda preferences: " + prefs.error()));
  // A preference missing from a readable answer counts as enabled. A failed request does not; it
  // reaches the caller as an error.
  co_return prefs->pelda_enabled.value_or(true);
}

ApiClient::Async<Result<FeatureFlagsResponse, ApiError>> HttpApiClient::get_feature_flags() {
  // Without a session the request still goes out, unauthenticated.
  auto token = co_await tokens_->get_token();
  // Same address as get_user_profile, with the answer read for its flags instead.
  RequestBuilder builder(api_base_, "GET", "/users/me", timeouts_.backstop);
  builder.header("Accept", kJson).header("Content-Type", kJson);
  // The lookup's error is dropped, so an answer that refuses the request shows up only as the
  // status error below.
  if (token) builder.header("Authorization", *token);
  auto r = co_await transport_->perform(builder.take());
  if (r.transport_error) co_return Err(failure("Failed to send request: " + *r.transport_error));
  if (!is_success(r.status)) co_return Err(status_with_body("API call", r, false));
  if (r.body_error) co_return Err(failure("Failed to parse feature flags: " + *r.body_error));
  auto flags = read_feature_flags_response(r.body);
  if (!flags) co_return Err(failure("Failed to parse feature flags: " + flags.error()));
  co_return std::move(*flags);
}

// Returns nothing when the server answers 200 and a balance otherwise. There is no error channel:
// a failed lookup, request or parse yields an empty balance, and only the log tells these cases
// apart.
ApiClient::Async<std::optional<CreditBalanceResponse>> HttpApiClient::validate_credits() {
  const CreditBalanceResponse empty{};
  auto token = co_await tokens_->get_token();
  if (!token) {
    log::error(kTarget, "Failed to get auth token for credit validation: {}", token.error());
    co_return empty;
  }
  auto r = co_await transport_->perform(
      RequestBuilder(api_base_, "POST", "/workspaces/credits/validate", timeouts_.backstop)
          .header("Authorization", *token)
          .header("Content-Type", kJson)
          .take());
  if (r.transport_error) {
    log::error(kTarget, "Failed to send credit validation request: {}", *r.transport_error);
    co_return empty;
  }
  // Exactly 200: another 2xx, such as 204, runs on to the last log line and yields the empty
  // balance.
  if (r.status == 200) co_return std::nullopt;
  if (r.status == 402) {
    // A body that broke off is recast as a failed parse, so both cases share the log line below.
    auto balance = r.body_error ? Result<CreditBalanceResponse>(Err(*r.body_error))
                                : read_credit_balance_response(r.body);
    if (balance) co_return std::move(*balance);
    log::error(kTarget, "Failed to parse 402 response: {}", balance.error());
    co_return empty;
  }
  // Borrows only the text of the error; its status goes unused.
  log::error(kTarget, "{}", status_with_body("Credit validation", r, false).message);
  co_return empty;
}

ApiClient::Async<Result<CreateMeetingResponse, ApiError>> HttpApiClient::create_meeting(
    std::string title, std::optional<std::string> idempotency_key) {
  auto token = co_await tokens_->get_token();
  if (!token) co_return Err(failure(std::move(token).error()));
  RequestBuilder builder(api_base_, "POST", "/meetings", timeouts_.standard);
  builder.header("Authorization", *token)
      .header("Content-Type", kJson)
      .header("x-desktopAPIVersion", version_header_value())
      .body(dump(nlohmann::json{{"title", title}, {"is_instant", true}}));
  // Sent only when the caller supplies a key; none is made up here, so a caller that repeats a
  // request has to pass the same key again.
  if (idempotency_key) builder.header("Idempotency-Key", *idempotency_key);
  auto r = co_await transport_->perform(builder.take());
  if (r.transport_error) co_return Err(failure("HTTP POST request failed: " + *r.transport_error));
  if (!is_success(r.status)) co_return Err(status_with_body("Create meeting", r, true));
  constexpr std::string_view kParse = "Failed to parse create meeting response: ";
  // The server answered 2xx, yet this error carries no status. A missing status therefore does not
  // prove that the meeting was not created.
  if (r.body_error) co_return Err(failure(std::string(kParse) + *r.body_error));
  auto meeting = read_create_meeting_response(r.body);
  if (!meeting) co_return Err(failure(std::string(kParse) + meeting.error()));
  co_return std::move(*meeting);
}

ApiClient::Async<Result<void, ApiError>> HttpApiClient::end_meeting(std::string meeting_id) {
  auto token = co_await tokens_->get_token();
  if (!token) co_return Err(failure(std::move(token).error()));
  auto r = co_await transport_->perform(
      RequestBuilder(api_base_, "PATCH", "/meetings/" + encode_path_segment(meeting_id) + "/end",
                     timeouts_.standard)
          .header("Authorization", *token)
          .header("Content-Type", kJson)
          .header("x-desktopAPIVersion", version_header_value())
          .body("{}")
          .take());
  if (r.transport_error) co_return Err(failure("HTTP PATCH request failed: " + *r.transport_error));
  if (!is_success(r.status)) co_return Err(status_with_body("End meeting", r, true));
  // The status alone decides; a body that is broken or unexpected does not undo the success.
  co_return Result<void, ApiError>{};
}

// Shared by create_transcript and patch_transcript: `create` selects the method, the expected
// status and the error texts. Success holds the server's verdict on the capture, or nothing when
// there is none to report.
ApiClient::Async<Result<std::optional<bool>, ApiError>> HttpApiClient::save_transcript(
    bool create, std::string meeting_id, records::TranscriptPayload payload) {
  auto token = co_await tokens_->get_token();
  if (!token) co_return Err(failure(std::move(token).error()));
  // One load: the scope sent also decides whether the verdict counts.
  const std::string scope = scope_->header_value();
  auto r = co_await transport_->perform(
      RequestBuilder(api_base_, create ? "POST" : "PATCH",
                     "/meetings/" + encode_path_segment(meeting_id) + "/transcript",
                     timeouts_.backstop)
          .header("Authorization", *token)
          .header("Content-Type", kJson)
          .header("x-desktopAPIVersion", version_header_value())
          .header("X-Transcript-Scope", scope)
          .body(records::serialize_transcript_payload(payload))
          .take());
  if (r.transport_error) {
    auto error = failure(
        fmt::format("HTTP {} request failed: {}", create ? "POST" : "PATCH", *r.transport_error));
    // Tells the caller whether the server may have acted on the write. A failed connection rules
    // that out; other faults leave it open. A time-out while connecting is reported as TimedOut,
    // so it counts as unanswered too.
    error.unanswered = r.fault != TransportFault::ConnectFailed;
    co_return Err(std::move(error));
  }
  // Each method accepts one code only: a POST answered with 200 or a PATCH answered with 201 is an
  // error.
  if (r.status == (create ? 201 : 200)) {
    // Compares the copy that went out in the header; the shared flag may have changed while the
    // request was under way.
    if (scope == "user") co_return std::optional<bool>{};
    // The write has succeeded by now, so an unreadable body is handed on as empty text rather than
    // reported as an error.
    co_return read_capture_primary(r.body_error ? std::string() : runtime::utf8::valid(r.body));
  }
  // Only creation has this fixed text; a 402 to a patch takes the general form with the body
  // quoted.
  if (create && r.status == 402)
    co_return Err(status_failure("402: Insufficient credits to create transcript", 402));
  co_return Err(status_with_body(create ? "Create transcript" : "Patch transcript", r, false));
}

// Not a coroutine itself: the arguments move into save_transcript's frame, so nothing refers back
// to this call once it returns.
ApiClient::Async<Result<std::optional<bool>, ApiError>> HttpApiClient::create_transcript(
    std::string meeting_id, records::TranscriptPayload payload) {
  return save_transcript(true, std::move(meeting_id), std::move(payload));
}

ApiClient::Async<Result<std::optional<bool>, ApiError>> HttpApiClient::patch_transcript(
    std::string meeting_id, records::TranscriptPayload payload) {
  return save_transcript(false, std::move(meeting_id), std::move(payload));
}

ApiClient::Async<Result<std::string, ApiError>> HttpApiClient::get_transcription_token() {
  auto token = co_await tokens_->get_token();
  if (!token) co_return Err(failure(std::move(token).error()));
  auto r = co_await transport_->perform(
      RequestBuilder(api_base_, "GET", "/auth/transcription/token", timeouts_.backstop)
          .header("Authorization", *token)
          .take());
  if (r.transport_error)
    co_return Err(failure("Failed to fetch transcription token: " + *r.transport_error));
  // Leaves the body out of the error text, unlike the operations that use status_with_body.
  if (!is_success(r.status))
    co_return Err(
        status_failure("Token API returned status: " + status_with_reason(r.status), r.status));
  constexpr std::string_view kParse = "Failed to parse token response: ";
  if (r.body_error) co_return Err(failure(std::string(kParse) + *r.body_error));
  auto parsed =
      runtime::strict_json::parse(r.body, runtime::strict_json::only_member("access_token"));
  if (!parsed) co_return Err(failure(std::string(kParse) + parsed.error()));
  // Valid JSON need not be an object. An array or a number gives a null pointer here and ends in
  // the same error as a missing or non-string member.
  const auto* access = parsed->kind == runtime::strict_json::Value::Kind::Object
                           ? parsed->find_last("access_token")
                           : nullptr;
  if (!access || access->kind != runtime::strict_json::Value::Kind::String)
    co_return Err(failure("No access token in response"));
  // Copies the text, since `access` points into `parsed`, which ends with this coroutine.
  co_return access->text;
}

ApiClient::Async<Result<void, ApiError>> HttpApiClient::send_logs(records::LogBatch batch) {
  auto token = co_await tokens_->get_token();
  if (!token) co_return Err(failure(std::move(token).error()));
  RequestBuilder builder(api_base_, "POST", "/logs/app", timeouts_.standard);
  builder.header("Authorization", *token).header("Content-Type", kJson);
  // The header is either "1" or absent; the batch's content decides.
  if (records::wants_trace_debug(batch)) builder.header("X-Trace-Debug", "1");
  auto r = co_await transport_->perform(builder.body(records::to_json(batch)).take());
  if (r.transport_error)
    co_return Err(failure("Failed to send desktop logs: " + *r.transport_error));
  if (!is_success(r.status)) co_return Err(status_with_body("Send logs", r, false));
  co_return Result<void, ApiError>{};
}

// Makes no request: it compares the current token with the expected one. False means that a
// different token is now in place, while an error means that none could be read.
ApiClient::Async<Result<bool, WorkflowAttentionError>> HttpApiClient::validate_workflow_session(
    std::string expected_token) {
  auto token = co_await tokens_->get_token();
  if (!token) {
    // Only a missing cookie counts as the end of the session. Other lookup failures stay Failed,
    // so that a passing fault is not taken for a sign-out. The comparison must precede the move of
    // the error.
    if (token.error() == kTokenCookieNotFound)
      co_return Err(attention_error(Kind::SessionGone, std::move(token).error()));
    co_return Err(attention_error(Kind::Failed, "Session validation failed"));
  }
  co_return *token == expected_token;
}

ApiClient::Async<Result<bool, ApiError>> HttpApiClient::get_workflow_alert_preferences(
    std::string expected_token) {
  // Checked before sending, so a token that has been replaced is not used. The argument is copied
  // because the request below still needs it. A failed lookup and a different token end in the
  // same error.
  auto current = co_await validate_workflow_session(expected_token);
  if (!current || !*current)
    co_return Err(failure("Workflow attention session is no longer current"));
  auto r = co_await transport_->perform(
      RequestBuilder(api_base_, "GET", "/users/me/preferences", timeouts_.quick)
          .header("Authorization", expected_token)
          .header("Accept", kJson)
          .header("x-desktopAPIVersion", version_header_value())
          .take());
  if (r.transport_error)
    co_return Err(failure("workflow alert preference request failed: " + *r.transport_error));
  if (!is_success(r.status))
    co_return Err(status_failure(
        "workflow alert preference API returned " + status_with_reason(r.status), r.status));
  constexpr std::string_view kParse = "invalid workflow alert preferences: ";
  if (r.body_error) co_return Err(failure(std::string(kParse) + *r.body_error));
  auto prefs = read_workflow_alert_preferences(r.body);
  if (!prefs) co_return Err(failure(std::string(kParse) + prefs.error()));
  co_return prefs->alerts_allowed();
}

// Sorts failures into SessionGone and Failed. An error carries a status only when an HTTP status
// caused it, so a missing cookie gives SessionGone without one and a 401 gives SessionGone with
// 401.
ApiClient::Async<Result<WorkflowAttention, WorkflowAttentionError>>
HttpApiClient::get_workflow_attention() {
  auto token = co_await tokens_->get_token();
  if (!token) {
    if (token.error() == kTokenCookieNotFound)
      co_return Err(attention_error(Kind::SessionGone, std::move(token).error()));
    co_return Err(attention_error(Kind::Failed, "token lookup failed: " + token.error()));
  }
  auto r = co_await transport_->perform(
      RequestBuilder(api_base_, "GET", "/workflow-attention", timeouts_.quick)
          .header("Authorization", *token)
          .header("Accept", kJson)
          .header("x-desktopAPIVersion", version_header_value())
          .take());
  if (r.transport_error)
    co_return Err(attention_error(Kind::Failed, "request failed: " + *r.transport_error));
  const auto status = static_cast<std::uint16_t>(r.status);
  // Must precede the general test, which would report these two as Failed.
  if (r.status == 401 || r.status == 403)
    co_return Err(
        attention_error(Kind::SessionGone, "API returned " + status_with_reason(r.status), status));
  if (!is_success(r.status))
    co_return Err(
        attention_error(Kind::Failed, "API returned " + status_with_reason(r.status), status));
  if (r.body_error) co_return Err(attention_error(Kind::Failed, "parse failed: " + *r.body_error));
  auto response = read_workflow_attention_response(r.body);
  if (!response) co_return Err(attention_error(Kind::Failed, "parse failed: " + response.error()));
  // Returns the token the request was made with, so the answer stays tied to its session; it is
  // the value to pass as expected_token to the two operations above. The move is sound because the
  // request holds its own copy.
  co_return WorkflowAttention{std::move(*token), *response};
}

}  // namespace desktop::services::api_client
