/*
 * Drives the API client over HTTP and checks both ends of an exchange: the request as the server
 * recorded it, and the result, error text and log lines on the caller's side. The fixture joins a
 * fake service, a scripted token source and a log capture to one client, and `run` takes a
 * coroutine to its end. Scripts and token answers have to be set before the call they are meant
 * for, and `last` read before the next request goes out. The later tests loop over the table from
 * `operations` for failures and time-outs, and use raw servers for dropped connections, silence,
 * endless bodies and a TLS redirect.
 */
#include "services/api_client/http_api_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <limits>

#include "runtime/ascii.h"
#include "fakes/fake_service.h"
#include "fakes/peak_memory.h"
#include "fakes/raw_http_server.h"
#include "fakes/test_certificates.h"
#include "services/api_client/curl_transport.h"
#include "runtime/log.h"
#include "fakes/coroutine_runner.h"
#include "services/api_client/scripted_tokens.h"

namespace desktop::services::api_client {
namespace {

using namespace std::chrono_literals;
using fakes::RecordedRequest;
using fakes::Reply;
using nlohmann::json;

// TearDown searches the log lines for this piece, so it has to be text that no ordinary message
// would contain.
constexpr std::string_view kSecret = "tok-secret-7f3a";
const std::string kBearer = "Bearer " + std::string(kSecret);

using test::ScriptedTokens;

// Keeps its own strings for each record, and `lines` hands back a copy of the list, so a test can
// walk the result without holding the lock while other threads go on logging.
class LogCapture final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

Reply reply(int status, std::string body = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Builds the same values on each call, so a test can send one payload and compare the body with
// the serialization of a second one.
records::TranscriptPayload transcript_payload() {
  records::TranscriptSegment segment;
  segment.channel_index = {0, 2};
  segment.duration = 1.5;
  segment.start = 3.0;
  segment.is_final = true;
  segment.channel.alternatives = {{"hello", 0.5}};
  return {{segment}, 1, "2026-01-01T00:00:00.000Z"};
}

// Makes one entry per level and fills the other fields with fixed text, so the level is all that
// varies. An empty list gives a batch without entries, which the client still sends.
records::LogBatch log_batch(std::vector<std::string> levels) {
  records::LogBatch batch;
  batch.metadata.app_version = "1.2.3";
  for (auto& l : levels) batch.logs.push_back({l, "t", "m", {}, {}, {}, {}, {}});
  return batch;
}

class HttpApiClientTest : public ::testing::Test {
 protected:
  // The service comes first because the client needs its address. The sink is in place before the
  // client is built, so anything logged during creation is captured as well.
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    log::add_sink(logs_);
    client_ = make_client(service_.api_base());
  }
  void TearDown() override {
    // The sink was registered with the logger and not with the fixture; left there, it would go on
    // collecting the lines of later tests.
    log::remove_sink(logs_);
    // Whatever a test did, no log line carries the session token or a query string.
    for (const auto& line : logs_->lines()) {
      EXPECT_EQ(line.message.find(kSecret), std::string::npos) << line.message;
      // Looks for any question mark, not for a parsed query. A test that makes the client log one
      // for another reason, such as a quoted body, fails here too.
      EXPECT_EQ(line.message.find('?'), std::string::npos) << line.message;
    }
  }

  // Clients made here share `tokens_`, so changing its answer affects them all. The 60 s tiers are
  // longer than the default quick tier, which keeps a slow machine from timing out in tests that
  // are not about time.
  std::shared_ptr<HttpApiClient> make_client(std::string base, std::string version = "1.2.3",
                                             RequestTimeouts timeouts = {60s, 60s, 60s}) {
    auto c = HttpApiClient::create(std::move(base), tokens_, std::move(version), "local", timeouts);
    // An EXPECT, since gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(c.ok());
    return std::make_shared<HttpApiClient>(std::move(*c));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runner_.run(std::move(task));
  }

  // With no request recorded the test fails here and gets an empty record, so the comparisons that
  // follow fail as well instead of reading a missing value.
  RecordedRequest last() {
    auto r = service_.last_request();
    EXPECT_TRUE(r);
    return r.value_or(RecordedRequest{});
  }

  // Returns the messages in the order they were logged, from the start of the test. Nothing clears
  // the list in between, so counts and indexes cover the calls made so far.
  std::vector<std::string> error_logs() {
    std::vector<std::string> out;
    for (const auto& line : logs_->lines())
      if (line.level == log::Level::Error) out.push_back(line.message);
    return out;
  }

  // Members are destroyed in reverse order: the fixture's client is released first, then the
  // runner, and the service last, after the things that use it.
  fakes::FakeService service_;
  std::shared_ptr<ScriptedTokens> tokens_ = std::make_shared<ScriptedTokens>(kBearer);
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  test::CoroutineRunner runner_{3};
  std::shared_ptr<HttpApiClient> client_;
};

// The default for `status` is a check too: the error must then carry no HTTP status. That holds
// for failures before an answer and also for a 200 whose body does not parse. The ASSERT ends only
// this helper, so the calling test carries on.
template <class T>
void expect_error(const Result<T, ApiError>& r, std::string_view text,
                  std::optional<std::uint16_t> status = std::nullopt) {
  ASSERT_FALSE(r.ok()) << "expected: " << text;
  EXPECT_EQ(r.error().message, text);
  EXPECT_EQ(r.error().status, status) << text;
}

// Attention errors are told apart by kind, where the other calls report a status, so they need a
// check of their own.
template <class T>
void expect_attention_error(const Result<T, WorkflowAttentionError>& r,
                            WorkflowAttentionError::Kind kind, std::string_view text) {
  ASSERT_FALSE(r.ok()) << "expected: " << text;
  EXPECT_EQ(r.error().kind, kind) << text;
  EXPECT_EQ(r.error().message, text);
}

// --- requests as sent

TEST_F(HttpApiClientTest, ReadRequestsCarryTheirHeaders) {
  // Header sets differ between the reads, and absence is checked as well as presence: the profile
  // read sends Content-Type but no version, the preferences read no Content-Type, and the
  // attention read adds the version.
  ASSERT_TRUE(run(client_->get_user_profile()).ok());
  auto profile = last();
  EXPECT_EQ(profile.method, "GET");
  EXPECT_EQ(profile.target, "/api/users/me");
  EXPECT_EQ(profile.header("Authorization"), kBearer);
  EXPECT_EQ(profile.header("Accept"), "application/json");
  EXPECT_EQ(profile.header("Content-Type"), "application/json");
  EXPECT_EQ(profile.header("User-Agent"), "Kestrum Desktop App/local");
  EXPECT_EQ(profile.header_count("x-desktopAPIVersion"), 0u);

  ASSERT_TRUE(run(client_->get_pelda_preferences()).ok());
  auto prefs = last();
  EXPECT_EQ(prefs.target, "/api/users/me/preferences");
  EXPECT_EQ(prefs.header("Accept"), "application/json");
  EXPECT_EQ(prefs.header_count("Content-Type"), 0u);

  ASSERT_TRUE(run(client_->get_transcription_token()).ok());
  auto token = last();
  EXPECT_EQ(token.target, "/api/auth/transcription/token");
  EXPECT_EQ(token.header("Authorization"), kBearer);
  // Counts cannot be negative, so a sum of zero shows that both headers are absent.
  EXPECT_EQ(token.header_count("Content-Type") + token.header_count("x-desktopAPIVersion"), 0u);

  ASSERT_TRUE(run(client_->get_workflow_attention()).ok());
  auto attention = last();
  EXPECT_EQ(attention.target, "/api/workflow-attention");
  EXPECT_EQ(attention.header("Accept"), "application/json");
  EXPECT_EQ(attention.header("x-desktopAPIVersion"), "1.2.3");
}

TEST_F(HttpApiClientTest, MeetingRequestsCarryBodyVersionAndKey) {
  // The quotes and the line break in the title have to be escaped on the way into the JSON body.
  auto made = run(client_->create_meeting("Weekly \"sync\"\nnotes", std::string("key-1")));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made->id, "meeting-1");
  auto create = last();
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, "/api/meetings");
  // In this raw literal `\"` and `\n` are two characters each, the JSON escapes themselves. The
  // keys are in sorted order here, unlike in the transcript body.
  EXPECT_EQ(create.body, R"({"is_instant":true,"title":"Weekly \"sync\"\nnotes"})");
  EXPECT_EQ(create.header("Content-Type"), "application/json");
  EXPECT_EQ(create.header("x-desktopAPIVersion"), "1.2.3");
  EXPECT_EQ(create.header("Idempotency-Key"), "key-1");

  ASSERT_TRUE(run(client_->create_meeting("t", std::nullopt)).ok());
  // A missing key leaves the header out altogether; it is not sent with an empty value.
  EXPECT_EQ(last().header_count("Idempotency-Key"), 0u);

  // The id must stay one path segment. Unencoded, the slash would add a segment and the question
  // mark would start a query, so they go out as %2F and %3F, and the equals sign as %3D.
  ASSERT_TRUE(run(client_->end_meeting("m/1?x=y")).ok());
  auto end = last();
  EXPECT_EQ(end.method, "PATCH");
  EXPECT_EQ(end.target, "/api/meetings/m%2F1%3Fx%3Dy/end");
  EXPECT_EQ(end.body, "{}");
  EXPECT_EQ(end.header("x-desktopAPIVersion"), "1.2.3");

  // A plain `..` is a step to the parent, and URL normalization would turn /api/meetings/../end
  // into /api/end. Encoding the dots keeps the id in its place.
  ASSERT_TRUE(run(client_->end_meeting("..")).ok());
  EXPECT_EQ(last().target, "/api/meetings/%2E%2E/end");
}

TEST_F(HttpApiClientTest, TranscriptSavesSendPayloadAndScope) {
  auto scope = std::make_shared<TranscriptWriteScope>();
  // Works on a copy of the client, so `client_` keeps its own scope while `scoped` reads the
  // shared flag that this test switches later.
  auto scoped =
      std::make_shared<HttpApiClient>(HttpApiClient(*client_).with_transcript_write_scope(scope));
  // Answers set with `script` stay in force for repeated calls, unlike those set with
  // `script_once`. The star stands for the meeting id, so `m 1` and `m1` both match.
  service_.script("POST", "/meetings/*/transcript", reply(201, R"({"capture_primary":false})"));
  service_.script("PATCH", "/meetings/*/transcript", reply(200, R"({"capture_primary":false})"));

  auto created = run(scoped->create_transcript("m 1", transcript_payload()));
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(*created, false);
  auto create = last();
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, "/api/meetings/m%201/transcript");
  // The cloud form byte for byte: keys in declaration order, not sorted.
  EXPECT_EQ(create.body, records::serialize_transcript_payload(transcript_payload()));
  // Checks the start and the end against literal text, because comparing with the serializer alone
  // would not notice if the serializer itself changed its key order.
  EXPECT_TRUE(create.body.starts_with(R"({"segments":[{"channel_index":[0,2],"duration":1.5,)"));
  EXPECT_TRUE(
      create.body.ends_with(R"(],"total_segments":1,"last_updated":"2026-01-01T00:00:00.000Z"})"));
  EXPECT_EQ(create.header("X-Transcript-Scope"), "workspace");
  EXPECT_EQ(create.header("x-desktopAPIVersion"), "1.2.3");
  EXPECT_EQ(create.header("Content-Type"), "application/json");

  // In the user scope the verdict does not count.
  scope->user = true;
  auto patched = run(scoped->patch_transcript("m1", transcript_payload()));
  ASSERT_TRUE(patched.ok());
  // The answer still says `false`, yet the result is an empty optional: the save succeeded and
  // there is no verdict to act on.
  EXPECT_EQ(*patched, std::nullopt);
  EXPECT_EQ(last().method, "PATCH");
  EXPECT_EQ(last().header("X-Transcript-Scope"), "user");

  // The client built without the shared flag keeps its own.
  ASSERT_TRUE(run(client_->patch_transcript("m1", transcript_payload())).ok());
  EXPECT_EQ(last().header("X-Transcript-Scope"), "workspace");
}

TEST_F(HttpApiClientTest, LogUploadMarksDebugAndTraceBatches) {
  // The match ignores case but takes the whole level: `tRaCe` counts, `DEBUGGING` and `DBG` do
  // not. One matching entry is enough to mark a batch that also holds INFO, and an empty batch is
  // not marked.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"INFO", "tRaCe"}, true}, {{"DEBUG"}, true}, {{"INFO"}, false},
      {{"DEBUGGING"}, false},    {{"DBG"}, false},  {{}, false},
  };
  for (const auto& [levels, traced] : cases) {
    auto batch = log_batch(levels);
    ASSERT_TRUE(run(client_->send_logs(batch)).ok());
    auto sent = last();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/logs/app");
    EXPECT_EQ(sent.body, records::to_json(batch));
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header_count("x-desktopAPIVersion"), 0u);
    // An untraced batch must lack the header entirely; a value such as 0 would fail this
    // comparison.
    EXPECT_EQ(sent.header("X-Trace-Debug"), traced ? std::optional<std::string>("1") : std::nullopt)
        << levels.size();
  }
}

TEST_F(HttpApiClientTest, VersionTextThatIsNoHeaderValueFallsBack) {
  auto client = make_client(service_.api_base(), "1.2\n3");
  ASSERT_TRUE(run(client->end_meeting("m")).ok());
  EXPECT_EQ(last().header("x-desktopAPIVersion"), "0.0.0");
  ASSERT_TRUE(run(client->get_workflow_attention()).ok());
  EXPECT_EQ(last().header("x-desktopAPIVersion"), "0.0.0");
  ASSERT_TRUE(run(client->send_logs(log_batch({"INFO"}))).ok());  // carries no version header
  auto errors = error_logs();
  // The fallback is reported once for each of the two requests that carry the version, so it
  // happens per call and not once when the client is created.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(
      errors[0],
      // The record escapes the line break, so the version cannot forge a log line.
      "Failed to create HeaderValue from app_version '1.2\\n3': failed to parse header value. "
      "Falling back to '0.0.0'.");
  // Takes the first captured line of whatever level, so the fallback message must come before any
  // other logging in this test.
  EXPECT_EQ(logs_->lines()[0].target, "desktop_lib::services::api_client::http_api_client");
}

TEST_F(HttpApiClientTest, HeaderValuesThatCouldSplitTheRequestAreRefused) {
  // A line break inside a value would end the header, and the server would read the rest as a
  // header of its own. The error names the header and leaves out the value, which for
  // Authorization is the token.
  tokens_->answer(std::string("Bearer a\r\nX-Injected: 1"));
  expect_error(run(client_->get_user_profile()),
               "Failed to send request: failed to parse header value of Authorization");
  // A good token again, so that the next refusal can be due only to the idempotency key.
  tokens_->answer(kBearer);
  expect_error(run(client_->create_meeting("t", std::string("k\r\nX: y"))),
               "HTTP POST request failed: failed to parse header value of Idempotency-Key");
  // Neither request reached the service, so the values are checked before anything is sent.
  EXPECT_TRUE(service_.requests().empty());
}

// --- answers and texts

TEST_F(HttpApiClientTest, ProfileAndFlagAnswers) {
  auto profile = run(client_->get_user_profile());
  ASSERT_TRUE(profile.ok()) << profile.error().message;
  EXPECT_EQ(profile->workspace.id, "ws-1");
  auto flags = run(client_->get_feature_flags());
  ASSERT_TRUE(flags.ok());
  EXPECT_TRUE(flags->is_on("pelda_notifications_enabled"));

  // Profile and feature flags are read from the same address, so this one script answers both
  // calls, including the repeated ones.
  service_.script("GET", "/users/me", reply(500, "oops \"quoted\""));
  expect_error(run(client_->get_user_profile()),
               "API call failed with status: 500 Internal Server Error and body: oops \"quoted\"",
               500);
  expect_error(run(client_->get_feature_flags()),
               "API call failed with status: 500 Internal Server Error and body: oops \"quoted\"",
               500);

  // One body fails both readers in different places: the profile lacks its id, while the flags
  // reader gets past that and stops at a boolean where it wants a number. The status was 200, so
  // neither error carries one.
  service_.script("GET", "/users/me",
                  reply(200, R"({"feature_flags":{"app_trace_log_upload_enabled":true}})"));
  expect_error(run(client_->get_user_profile()),
               "Failed to parse user profile: missing field `id`");
  expect_error(run(client_->get_feature_flags()),
               "Failed to parse feature flags: invalid type: boolean `true`, expected i32");
}

TEST_F(HttpApiClientTest, TokenFailuresArePassedOnOrSkipped) {
  // The token source's text comes back unchanged, without the prefix that transport failures get,
  // and no request goes out. The calls are listed one by one because each handles the token
  // itself.
  tokens_->answer(Err(std::string(kTokenCookieNotFound)));
  expect_error(run(client_->get_user_profile()), kTokenCookieNotFound);
  expect_error(run(client_->get_pelda_preferences()), kTokenCookieNotFound);
  expect_error(run(client_->create_meeting("t", std::nullopt)), kTokenCookieNotFound);
  expect_error(run(client_->end_meeting("m")), kTokenCookieNotFound);
  expect_error(run(client_->create_transcript("m", transcript_payload())), kTokenCookieNotFound);
  expect_error(run(client_->patch_transcript("m", transcript_payload())), kTokenCookieNotFound);
  expect_error(run(client_->get_transcription_token()), kTokenCookieNotFound);
  expect_error(run(client_->send_logs(log_batch({}))), kTokenCookieNotFound);
  EXPECT_TRUE(service_.requests().empty());

  // Feature flags go out without Authorization instead.
  ASSERT_TRUE(run(client_->get_feature_flags()).ok());
  EXPECT_EQ(last().target, "/api/users/me");
  EXPECT_EQ(last().header_count("Authorization"), 0u);
}

TEST_F(HttpApiClientTest, PeldaPreferenceAnswers) {
  service_.script_once("GET", "/users/me/preferences", reply(200, "{}"));
  // Here and below, `value_or` is given the opposite of the expected value, so a failed call
  // cannot pass for the right answer. A missing field counts as enabled.
  EXPECT_EQ(run(client_->get_pelda_preferences()).value_or(false), true);
  service_.script_once("GET", "/users/me/preferences", reply(200, R"({"pelda_enabled":false})"));
  EXPECT_EQ(run(client_->get_pelda_preferences()).value_or(true), false);
  service_.script_once("GET", "/users/me/preferences", reply(404, "no such user"));
  // The wording depends on the class of the status, client error for 404 and server error for 503.
  // The body is not quoted, so "no such user" does not appear.
  expect_error(run(client_->get_pelda_preferences()),
               "Pelda preference request failed: HTTP status client error (404 Not Found)", 404);
  service_.script_once("GET", "/users/me/preferences", reply(503));
  expect_error(
      run(client_->get_pelda_preferences()),
      "Pelda preference request failed: HTTP status server error (503 Service Unavailable)", 503);
  service_.script_once("GET", "/users/me/preferences", reply(200, R"({"pelda_enabled":"no"})"));
  expect_error(run(client_->get_pelda_preferences()),
               "Invalid Pelda preferences: invalid type: string \"no\", expected a boolean");
}

TEST_F(HttpApiClientTest, CreditValidationNeverFailsButLogs) {
  auto ok = run(client_->validate_credits());
  // An empty result means there is nothing to object to. A filled one means credits were refused,
  // or that the check itself failed, in which case its fields have their default values.
  EXPECT_EQ(ok, std::nullopt);
  auto sent = last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/workspaces/credits/validate");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), kBearer);

  service_.script_once("POST", "/workspaces/credits/validate",
                       reply(402, R"({"workspace_id":"w","credit_mode":"m","current_balance":-5,)"
                                  R"("total_allocated":1,"total_consumed":6,"plan_type":"p",)"
                                  R"("user_count":2})"));
  // A complete 402 body is a normal answer: its balance reaches the caller, negative numbers
  // included, and nothing is logged as an error.
  auto refused = run(client_->validate_credits());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->current_balance, -5);
  EXPECT_TRUE(error_logs().empty());

  // Failures come back as this default balance and not as an empty result, so the caller does not
  // take a failed check for an approval. Even 201 counts as a failure here.
  const CreditBalanceResponse empty{};
  service_.script_once("POST", "/workspaces/credits/validate",
                       reply(402, R"({"workspace_id":"w"})"));
  EXPECT_EQ(run(client_->validate_credits()), empty);
  service_.script_once("POST", "/workspaces/credits/validate", reply(201, "{}"));
  EXPECT_EQ(run(client_->validate_credits()), empty);
  tokens_->answer(Err(std::string("Failed to get cookies: gone")));
  EXPECT_EQ(run(client_->validate_credits()), empty);
  tokens_->answer(kBearer);
  // Stopping the service comes last because nothing after it could be answered.
  service_.stop();
  EXPECT_EQ(run(client_->validate_credits()), empty);

  auto errors = error_logs();
  // The four failed checks log one line each, in call order. The accepted call and the well-formed
  // refusal add none.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "Failed to parse 402 response: missing field `credit_mode`");
  EXPECT_EQ(errors[1], "Credit validation failed with status: 201 Created and body: {}");
  EXPECT_EQ(errors[2],
            "Failed to get auth token for credit validation: Failed to get cookies: gone");
  // Compares the prefix only, since the rest is the transport's own description of the failure.
  EXPECT_TRUE(errors[3].starts_with("Failed to send credit validation request: ")) << errors[3];
}

TEST_F(HttpApiClientTest, MeetingAnswersAndTruncatedBodies) {
  // Create meeting quotes at most 200 bytes of an error body, so 250 bytes leave 50 for the
  // truncation note.
  const std::string long_body(250, 'x');
  service_.script_once("POST", "/meetings", reply(500, long_body));
  expect_error(run(client_->create_meeting("t", std::nullopt)),
               "Create meeting failed with status: 500 Internal Server Error and body: " +
                   std::string(200, 'x') + "... [truncated 50 bytes]",
               500);
  service_.script_once("POST", "/meetings", reply(200, R"({"id":42})"));
  expect_error(run(client_->create_meeting("t", std::nullopt)),
               "Failed to parse create meeting response: invalid type: integer `42`, expected a "
               "string");
  service_.script_once("POST", "/meetings", reply(200, R"({"id":""})"));
  EXPECT_EQ(run(client_->create_meeting("t", std::nullopt))->id, "");

  // Ending a meeting accepts success codes up to the last one, 299, and the next one, 300, is an
  // error.
  service_.script_once("PATCH", "/meetings/*/end", reply(299));
  EXPECT_TRUE(run(client_->end_meeting("m")).ok());
  service_.script_once("PATCH", "/meetings/*/end", reply(300, "multiple"));
  expect_error(run(client_->end_meeting("m")),
               "End meeting failed with status: 300 Multiple Choices and body: multiple", 300);
  // 599 has no reason phrase, so a placeholder takes its place. The 200-byte body is quoted whole,
  // without a truncation note.
  service_.script_once("PATCH", "/meetings/*/end", reply(599, std::string(200, 'y')));
  expect_error(run(client_->end_meeting("m")),
               "End meeting failed with status: 599 <unknown status code> and body: " +
                   std::string(200, 'y'),
               599);
}

TEST_F(HttpApiClientTest, TranscriptSaveAnswers) {
  const std::string long_body(300, 'z');
  struct Case {
    bool create;
    Reply answer;
    std::string error;  // empty: success
    std::optional<std::uint16_t> status;
  };
  // Each call insists on its own success code: creation takes 201 and fails on 200, patching takes
  // 200 and fails on 201 and 204. A 402 has a text of its own for creation only. The 404 whose
  // body reads "402" shows that the status decides and not the body, and the 300-byte body is
  // quoted uncut, unlike in create meeting.
  const Case cases[] = {
      {true, reply(200, "{}"), "Create transcript failed with status: 200 OK and body: {}", 200},
      {true, reply(402, "no credit"), "402: Insufficient credits to create transcript", 402},
      {true, reply(409, long_body),
       "Create transcript failed with status: 409 Conflict and body: " + long_body, 409},
      {true, reply(404, "402"), "Create transcript failed with status: 404 Not Found and body: 402",
       404},
      {false, reply(204), "Patch transcript failed with status: 204 No Content and body: ", 204},
      {false, reply(402, "x"),
       "Patch transcript failed with status: 402 Payment Required and body: x", 402},
      {false, reply(201, "{}"), "Patch transcript failed with status: 201 Created and body: {}",
       201},
  };
  for (const auto& c : cases) {
    service_.script_once(c.create ? "POST" : "PATCH", "/meetings/*/transcript", c.answer);
    auto r = run(c.create ? client_->create_transcript("m", transcript_payload())
                          : client_->patch_transcript("m", transcript_payload()));
    expect_error(r, c.error, c.status);
  }

  // An answer that cannot be read or is no JSON still means saved, without a verdict.
  Reply cut = reply(201, R"({"capture_primary":false)");
  cut.cut_body = true;
  service_.script_once("POST", "/meetings/*/transcript", cut);
  // A failed save would turn into `true` here, while a save without a verdict gives an empty
  // optional, so the comparison tells the two apart.
  EXPECT_EQ(run(client_->create_transcript("m", transcript_payload())).value_or(true),
            std::nullopt);
  service_.script_once("PATCH", "/meetings/*/transcript", reply(200, "saved"));
  EXPECT_EQ(run(client_->patch_transcript("m", transcript_payload())).value_or(true), std::nullopt);
}

TEST_F(HttpApiClientTest, ErrorBodiesAreTextEvenWhenUnreadable) {
  // When an error body breaks off, its text is left empty, and the part that did arrive is
  // dropped. The status is still reported.
  Reply cut = reply(500, "partial");
  cut.cut_body = true;
  service_.script_once("POST", "/logs/app", cut);
  expect_error(run(client_->send_logs(log_batch({}))),
               "Send logs failed with status: 500 Internal Server Error and body: ", 500);
  // 0xFF cannot occur in UTF-8, so the byte is replaced by U+FFFD, which is EF BF BD when encoded.
  // The error text stays valid UTF-8.
  service_.script_once("POST", "/logs/app", reply(400, "bad \xff byte"));
  expect_error(run(client_->send_logs(log_batch({}))),
               "Send logs failed with status: 400 Bad Request and body: bad \xEF\xBF\xBD byte",
               400);
  // A three-byte character across the cut is dropped whole.
  std::string body = std::string(199, 'a') + "\xE2\x82\xAC" + std::string(48, 'b');
  // 199 + 3 + 48 bytes. A cut at 200 would keep one byte of the three-byte character, so it moves
  // back to 199 and the note counts 250 - 199 = 51.
  ASSERT_EQ(body.size(), 250u);
  service_.script_once("POST", "/meetings", reply(500, body));
  expect_error(run(client_->create_meeting("t", std::nullopt)),
               "Create meeting failed with status: 500 Internal Server Error and body: " +
                   std::string(199, 'a') + "... [truncated 51 bytes]",
               500);
}

TEST_F(HttpApiClientTest, TranscriptionTokenAnswers) {
  EXPECT_EQ(run(client_->get_transcription_token()).value_or(""), "fake-transcription-token");
  // A token that is not a string and an answer that is not an object give the same text as a
  // missing token. Text that is no JSON gets another error, whose end is the parser's wording, so
  // only the prefix is compared.
  const std::pair<Reply, std::string> cases[] = {
      {reply(401, R"({"access_token":"x"})"), "Token API returned status: 401 Unauthorized"},
      {reply(200, R"({"access_token":123})"), "No access token in response"},
      {reply(200, R"(["access_token"])"), "No access token in response"},
      {reply(200, "token please"), "Failed to parse token response: "},
  };
  for (const auto& [answer, error] : cases) {
    service_.script_once("GET", "/auth/transcription/token", answer);
    auto r = run(client_->get_transcription_token());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(error)) << r.error().message;
  }
  service_.script_once("GET", "/auth/transcription/token", reply(200, R"({"access_token":""})"));
  EXPECT_EQ(run(client_->get_transcription_token()).value_or("x"), "");
}

TEST_F(HttpApiClientTest, WorkflowSessionCheck) {
  // The check compares the given token with the one the provider holds now. It is decided locally,
  // which the empty request list below confirms.
  EXPECT_EQ(run(client_->validate_workflow_session(kBearer)).value_or(false), true);
  std::string other_case = kBearer;
  // Index 8 is the `o` of `tok`, after the seven characters of "Bearer ", so the two strings
  // differ in case alone and must not be equal.
  other_case[8] = 'O';
  EXPECT_EQ(run(client_->validate_workflow_session(other_case)).value_or(true), false);
  EXPECT_TRUE(service_.requests().empty());

  // A missing cookie means the session has ended. Another lookup failure proves nothing about the
  // session, so it gets the kind `Failed` and a fixed text without the cause.
  tokens_->answer(Err(std::string(kTokenCookieNotFound)));
  expect_attention_error(run(client_->validate_workflow_session(kBearer)),
                         WorkflowAttentionError::Kind::SessionGone, kTokenCookieNotFound);
  tokens_->answer(Err(std::string("Failed to get cookies: gone")));
  expect_attention_error(run(client_->validate_workflow_session(kBearer)),
                         WorkflowAttentionError::Kind::Failed, "Session validation failed");
}

TEST_F(HttpApiClientTest, WorkflowAlertPreferences) {
  const std::string kStale = "Workflow attention session is no longer current";
  // A different current token and no token at all give the same stale error, and in both cases
  // nothing is sent.
  expect_error(run(client_->get_workflow_alert_preferences("Bearer older")), kStale);
  tokens_->answer(Err(std::string(kTokenCookieNotFound)));
  expect_error(run(client_->get_workflow_alert_preferences(kBearer)), kStale);
  EXPECT_TRUE(service_.requests().empty());

  // The expected token itself is sent, whatever the provider would answer now.
  tokens_->answer(std::string("Bearer newer"));
  auto* c = client_.get();
  // The expected token is the current one plus a suffix, so comparing only a common prefix would
  // wrongly accept it.
  expect_error(run(c->get_workflow_alert_preferences("Bearer newer-1")), kStale);
  tokens_->answer(std::string("Bearer newer-1"));
  service_.script_once("GET", "/users/me/preferences", reply(200, "{}"));
  // A missing field counts as on, so an empty object gives true. In the next answer the in-app
  // flag is true but task assignment is false, and that alone turns the result off.
  EXPECT_EQ(run(c->get_workflow_alert_preferences("Bearer newer-1")).value_or(false), true);
  auto sent = last();
  EXPECT_EQ(sent.header("Authorization"), "Bearer newer-1");
  EXPECT_EQ(sent.header("x-desktopAPIVersion"), "1.2.3");
  EXPECT_EQ(sent.header("Accept"), "application/json");

  service_.script_once("GET", "/users/me/preferences",
                       reply(200, R"({"enable_in_app_notifications":true,)"
                                  R"("notify_on_task_assignment":false})"));
  EXPECT_EQ(run(c->get_workflow_alert_preferences("Bearer newer-1")).value_or(true), false);
  service_.script_once("GET", "/users/me/preferences", reply(500, "body"));
  expect_error(run(c->get_workflow_alert_preferences("Bearer newer-1")),
               "workflow alert preference API returned 500 Internal Server Error", 500);
  // A field that is present with the wrong type is an error; the default applies only to a missing
  // one.
  service_.script_once("GET", "/users/me/preferences",
                       reply(200, R"({"notify_on_task_assignment":1})"));
  expect_error(run(c->get_workflow_alert_preferences("Bearer newer-1")),
               "invalid workflow alert preferences: invalid type: integer `1`, expected a boolean");
}

TEST_F(HttpApiClientTest, WorkflowAttentionAnswers) {
  service_.script_once("GET", "/workflow-attention", reply(200, R"({"total":3})"));
  auto ok = run(client_->get_workflow_attention());
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  // The answer comes back together with the token it was requested with, so the caller can tell
  // which session it belongs to.
  EXPECT_EQ(ok->token, kBearer);
  EXPECT_EQ(ok->response.total, 3u);

  using Kind = WorkflowAttentionError::Kind;
  // 401 and 403 mean the session is gone; a server error or an unreadable body does not. The texts
  // leave out the body, so "expired" does not appear in the first one.
  const std::tuple<Reply, Kind, std::string> cases[] = {
      {reply(401, R"({"error":"expired"})"), Kind::SessionGone, "API returned 401 Unauthorized"},
      {reply(403), Kind::SessionGone, "API returned 403 Forbidden"},
      {reply(500, "x"), Kind::Failed, "API returned 500 Internal Server Error"},
      {reply(200, R"({"total":-1})"), Kind::Failed,
       "parse failed: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& [answer, kind, text] : cases) {
    service_.script_once("GET", "/workflow-attention", answer);
    expect_attention_error(run(client_->get_workflow_attention()), kind, text);
  }

  tokens_->answer(Err(std::string(kTokenCookieNotFound)));
  expect_attention_error(run(client_->get_workflow_attention()), Kind::SessionGone,
                         kTokenCookieNotFound);
  // A lookup that failed for another reason gets a prefix and the kind `Failed`, while the missing
  // cookie above is passed on unchanged.
  tokens_->answer(Err(std::string("Failed to get cookies: gone")));
  expect_attention_error(run(client_->get_workflow_attention()), Kind::Failed,
                         "token lookup failed: Failed to get cookies: gone");
}

// --- transport failures and time-outs

// Every operation, reduced to its error text (none on success) for the table tests.
struct Operation {
  const char* name;
  // Names the field of `RequestTimeouts` that bounds this call, so a test can shorten exactly that
  // one through `timeouts.*tier`.
  std::chrono::milliseconds RequestTimeouts::*tier;
  const char* method;
  const char* path;          // as the fake service's scripts name it
  std::string send_failure;  // the prefix of its transport-failure text
  using Call = boost::asio::awaitable<std::optional<std::string>>;
  // The coroutine keeps a reference to the client, so the client has to live until the call has
  // finished.
  std::function<Call(ApiClient&)> call;
};

// Brings results with different value and error types down to one type, which lets a single loop
// compare them.
template <class T, class E>
std::optional<std::string> error_text(const Result<T, E>& r) {
  if (r.ok()) return std::nullopt;
  return r.error().message;
}

// The lambdas capture nothing, so a started coroutine depends on its client argument and not on
// the table entry it came from. Entries that share a path also share a tier, which the time-out
// test relies on.
std::vector<Operation> operations() {
  using Op = Operation;
  using RT = RequestTimeouts;
  return {
      {"profile", &RT::backstop, "GET", "/users/me", "Failed to send request: ",
       [](ApiClient& c) -> Op::Call { co_return error_text(co_await c.get_user_profile()); }},
      {"pelda", &RT::quick, "GET", "/users/me/preferences", "Pelda preference request failed: ",
       [](ApiClient& c) -> Op::Call { co_return error_text(co_await c.get_pelda_preferences()); }},
      {"flags", &RT::backstop, "GET", "/users/me", "Failed to send request: ",
       [](ApiClient& c) -> Op::Call { co_return error_text(co_await c.get_feature_flags()); }},
      {"credits", &RT::backstop, "POST", "/workspaces/credits/validate", "",
       [](ApiClient& c) -> Op::Call {
         // The credit check has no error to report, so a returned balance is mapped to an empty
         // text: failed, but without words. Its `send_failure` is empty to match.
         auto r = co_await c.validate_credits();
         co_return r ? std::optional<std::string>("") : std::nullopt;
       }},
      {"create meeting", &RT::standard, "POST", "/meetings", "HTTP POST request failed: ",
       [](ApiClient& c) -> Op::Call {
         co_return error_text(co_await c.create_meeting("t", std::nullopt));
       }},
      {"end meeting", &RT::standard, "PATCH", "/meetings/*/end", "HTTP PATCH request failed: ",
       [](ApiClient& c) -> Op::Call { co_return error_text(co_await c.end_meeting("m")); }},
      {"create transcript", &RT::backstop, "POST", "/meetings/*/transcript",
       "HTTP POST request failed: ",
       [](ApiClient& c) -> Op::Call {
         co_return error_text(co_await c.create_transcript("m", transcript_payload()));
       }},
      {"patch transcript", &RT::backstop, "PATCH", "/meetings/*/transcript",
       "HTTP PATCH request failed: ",
       [](ApiClient& c) -> Op::Call {
         co_return error_text(co_await c.patch_transcript("m", transcript_payload()));
       }},
      {"transcription token", &RT::backstop, "GET", "/auth/transcription/token",
       "Failed to fetch transcription token: ",
       [](ApiClient& c) -> Op::Call {
         co_return error_text(co_await c.get_transcription_token());
       }},
      {"logs", &RT::standard, "POST", "/logs/app", "Failed to send desktop logs: ",
       [](ApiClient& c) -> Op::Call {
         auto batch = log_batch(std::vector<std::string>{"INFO"});
         co_return error_text(co_await c.send_logs(std::move(batch)));
       }},
      {"alert preferences", &RT::quick, "GET", "/users/me/preferences",
       "workflow alert preference request failed: ",
       [](ApiClient& c) -> Op::Call {
         // Must be the token the provider currently answers with; otherwise the call ends as stale
         // without sending a request.
         co_return error_text(co_await c.get_workflow_alert_preferences(kBearer));
       }},
      {"attention", &RT::quick, "GET", "/workflow-attention", "request failed: ",
       [](ApiClient& c) -> Op::Call { co_return error_text(co_await c.get_workflow_attention()); }},
  };
}

TEST_F(HttpApiClientTest, TransportFailuresUseEachOperationsText) {
  // With the service gone no request can be answered, so the operations fail in the transport and
  // none of their answer handling is involved.
  service_.stop();
  for (const auto& op : operations()) {
    auto error = run(op.call(*client_));
    ASSERT_TRUE(error) << op.name;
    EXPECT_TRUE(error->starts_with(op.send_failure)) << op.name << ": " << *error;
    // Requires some text after the prefix, so the cause is not lost. The credit check has no text
    // to measure.
    if (!op.send_failure.empty()) {
      EXPECT_GT(error->size(), op.send_failure.size()) << op.name;
    }
  }
}

// The transport's time-out texts differ by phase: "Operation timed out after ...", "Connection
// timeout after ...", "Failed to connect to ... after 50 ms: Timeout was reached". On a loaded
// machine a short limit can run out while still connecting.
bool is_timeout_text(std::string_view raw) {
  // Lower case makes "Timeout was reached" and "timeout after" match the same search.
  auto text = runtime::ascii_lower(raw);
  return text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos;
}

using Timed = std::pair<std::optional<std::string>, std::chrono::steady_clock::duration>;

// Runs the call and measures it.
boost::asio::awaitable<Timed> timed(Operation::Call call) {
  // An awaitable starts running when it is awaited or spawned, so the clock starts with the call
  // itself and not when the coroutine object is made.
  auto start = std::chrono::steady_clock::now();
  auto error = co_await std::move(call);
  co_return std::pair(error, std::chrono::steady_clock::now() - start);
}

TEST_F(HttpApiClientTest, ARequestTheServerDropsIsSentOnceAndFails) {
  // The server keeps connections alive and, once told, takes each request and closes without an
  // answer. Each POST and PATCH is made once answered and once dropped; a dropped one must reach
  // the server once and fail, even where an answered one left its connection for reuse.
  std::mutex mutex;
  std::vector<std::string> received;
  std::atomic<bool> drop{false};
  fakes::RawHttpServer server([&](fakes::RawConnection& c) {
    do {
      {
        // The script runs on the server's side while the test counts, hence the lock. The request
        // line is stored before `drop` is looked at, so dropped requests are counted too.
        std::lock_guard lock(mutex);
        received.push_back(c.head().substr(0, c.head().find("\r\n")));
      }
      // Returning ends the script and closes the connection without a byte of answer.
      if (drop) return;
      if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")) return;
    } while (c.next_request());
  });
  auto client = make_client(server.origin() + "/api");
  auto count = [&] {
    std::lock_guard lock(mutex);
    return received.size();
  };
  for (const auto& op : operations()) {
    if (std::string_view(op.method) == "GET") continue;
    drop = false;
    // The result is ignored, since a 200 with an empty object is an error for some operations. The
    // call is there to leave an open connection behind.
    run(op.call(*client));
    auto before = count();
    // curl repeats a request by itself when a reused connection dies before any answer arrives.
    // For a write that could do the work twice, so the count may grow by one only.
    drop = true;
    auto error = run(op.call(*client));
    EXPECT_EQ(count(), before + 1) << op.name << " was sent more than once";
    if (op.send_failure.empty()) continue;  // the credit check reports nothing
    ASSERT_TRUE(error) << op.name << " reported success";
    EXPECT_TRUE(error->starts_with(op.send_failure)) << op.name << ": " << *error;
  }
}

TEST_F(HttpApiClientTest, ItsConnectionsAreClosedOnExec) {
  // A connection kept for reuse must not pass to a child the program starts meanwhile.
  fakes::RawHttpServer server([](fakes::RawConnection& c) {
    do {
      if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")) return;
    } while (c.next_request());
  });
  auto client = make_client(server.origin() + "/api");
  // Most of these answers do not parse, which does not matter here: the calls only have to leave
  // connections open.
  for (const auto& op : operations()) (void)run(op.call(*client));
  const int port = std::stoi(server.origin().substr(server.origin().rfind(':') + 1));
  int seen = 0;
  // Linux lists the process's open descriptors here, and each entry's name is the descriptor
  // number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Skips files and unconnected sockets, for which `getpeername` fails, and connections to other
    // ports. The server's own ends live in this process too, but their peer port is the client's,
    // so they are left out.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
      continue;
    ++seen;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Without this the loop could find nothing and the test would pass without having checked a
  // descriptor.
  EXPECT_GT(seen, 0) << "no connection was kept for reuse";
}

TEST_F(HttpApiClientTest, EveryRequestIsBoundedByItsTimeout) {
  // Each round makes one tier short and holds that tier's answers back for 30 s; every other
  // answer comes after a delay longer than the short limit but far inside the others'. Load
  // can only lengthen the calls, so it can neither save a held call nor cut off another one.
  constexpr auto kShort = 50ms, kDelay = 150ms;
  using RT = RequestTimeouts;
  for (auto tier : {&RT::quick, &RT::standard, &RT::backstop}) {
    fakes::FakeService service;  // its end releases the held answers
    ASSERT_TRUE(service.start());
    service.delay_all(kDelay);
    Reply held = reply(200);
    held.delay = 30s;
    // Scripts are chosen by method and path, so holding back one operation holds back others on
    // the same path. The two preference reads are both quick, and profile and flags are both
    // backstop, so no call of another tier is caught.
    auto ops = operations();
    for (const auto& op : ops)
      if (op.tier == tier) service.script(op.method, op.path, held);
    RequestTimeouts timeouts{60s, 60s, 60s};
    timeouts.*tier = kShort;
    auto client = make_client(service.api_base(), "1.2.3", timeouts);
    std::vector<std::future<Timed>> pending;
    // Starts the whole table at once, so a round takes about as long as its slowest call and not
    // the sum of them. The futures stay in table order, which lets the index below find the
    // matching operation.
    for (const auto& op : ops) pending.push_back(runner_.spawn(timed(op.call(*client))));
    for (std::size_t i = 0; i < ops.size(); ++i) {
      auto [error, took] = pending[i].get();
      if (ops[i].tier == tier) {
        if (!error) {
          ADD_FAILURE() << ops[i].name << " was not cut off";
          continue;  // the rest still run against `client`
        }
        EXPECT_TRUE(error->starts_with(ops[i].send_failure)) << *error;
        if (!ops[i].send_failure.empty()) {
          EXPECT_TRUE(is_timeout_text(*error)) << *error;
        }
        EXPECT_GE(took, kShort - 1ms) << ops[i].name;  // curl counts whole milliseconds
      } else {
        // An operation of another tier must get its answer after the full 150 ms, which is longer
        // than the short limit, so a limit applied to the wrong tier would show up as an error.
        EXPECT_FALSE(error) << ops[i].name << ": " << *error;
        EXPECT_GE(took, kDelay) << ops[i].name;
      }
    }
  }
}

TEST_F(HttpApiClientTest, DefaultTimeoutsBoundEveryRequest) {
  // A server that takes the request and never answers; the client as set-up builds it. The
  // quick tier is waited out for real (10 s); the longer tiers are the same mechanism, shown
  // with short limits above.
  fakes::RawHttpServer silent([](fakes::RawConnection& c) { c.wait_closed(120s); });
  // Passes no time-outs, so the client uses the defaults.
  auto made = HttpApiClient::create(silent.origin() + "/api", tokens_, "1.2.3", "local");
  ASSERT_TRUE(made.ok());
  auto client = std::make_shared<HttpApiClient>(std::move(*made));
  auto start = std::chrono::steady_clock::now();
  auto r = run(client->get_workflow_attention());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, WorkflowAttentionError::Kind::Failed);
  EXPECT_TRUE(is_timeout_text(r.error().message)) << r.error().message;
  // The two bounds show which tier ended the call: it lasted as long as the quick one and finished
  // before the standard one would have.
  EXPECT_GE(took, RequestTimeouts{}.quick - 1ms);
  EXPECT_LT(took, RequestTimeouts{}.standard);
}

TEST_F(HttpApiClientTest, AnAbandonedCallStopsItsTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The server starts an answer and then waits to see the client hang up.
  std::atomic<bool> hung_up{false};
  fakes::RawHttpServer server([&](fakes::RawConnection& c) {
    // Promises 1000 bytes and sends one, so the client has a transfer under way that cannot
    // complete.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{");
    hung_up = c.wait_closed(60s);
  });
  auto client = make_client(server.origin() + "/api");
  // The coroutine reads `client` from the closure, so the closure has to live until the run is
  // over. The named variable ensures that; a temporary would not.
  auto raced = [client]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
    // The operator cancels the side that loses. Index 1 is the timer, so a true result means the
    // upload was abandoned and did not finish.
    auto winner =
        co_await (client->send_logs(log_batch({})) || timer.async_wait(boost::asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run(raced()));
  // Waits until the script has ended; read any earlier, `hung_up` could still be false simply
  // because the server had not yet noticed the close.
  ASSERT_TRUE(server.wait_for_finished(1, 30s));
  EXPECT_TRUE(hung_up) << "the abandoned transfer kept its connection";
}

// --- hostile servers

using fakes::peak_growth_bytes;

// Sends `head` and then body bytes until the client stops taking them (or `total` are sent).
fakes::RawHttpServer::Script stream(std::string head, std::size_t total) {
  // Copies its arguments into the script, which runs later, after this function has returned.
  return [head, total](fakes::RawConnection& c) {
    if (!c.send(head)) return;
    const std::string chunk(64 * 1024, ' ');
    std::string json = "{\"id\":\"";
    if (!c.send(json)) return;
    // `total` includes the seven bytes of the JSON opening, so the body matches its Content-Length
    // exactly. For 100,000,000 bytes that makes 1525 full chunks of 65,536 and a last one of
    // 57,593. The string in the JSON is never closed, so the body would not parse even if it were
    // read whole.
    for (std::size_t sent = json.size(); sent < total; sent += chunk.size())
      if (!c.send(std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)))) return;
  };
}

constexpr std::size_t k100MB = 100 * 1000 * 1000;

TEST_F(HttpApiClientTest, EndlessAndHugeBodiesFailClearlyWithinBoundedMemory) {
  struct Case {
    const char* name;
    fakes::RawHttpServer::Script script;
    int expected_status;
  };
  // Gives no length and no transfer coding, so the body goes on until the connection closes.
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k100MB) +
                            "\r\nContent-Type: application/json\r\n\r\n";
  const std::string failed =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(k100MB) +
      "\r\n\r\n";
  Case cases[] = {
      {"endless", stream(chunked, std::numeric_limits<std::size_t>::max()), 200},
      {"100 MB of JSON", stream(sized, k100MB), 200},
      {"100 MB error body", stream(failed, k100MB), 500},
  };
  for (auto& c : cases) {
    fakes::RawHttpServer server(c.script);
    auto client = make_client(server.origin() + "/api");
    Result<UserProfile, ApiError> profile = Err(ApiError{});
    // Measures both calls together, since the profile read and the credit check both have to stop
    // collecting a body that does not end.
    auto growth = peak_growth_bytes([&] {
      profile = run(client->get_user_profile());
      (void)run(client->validate_credits());  // logs what it got
    });
    EXPECT_LT(growth, 100u * 1024 * 1024) << c.name;
    ASSERT_FALSE(profile.ok()) << c.name;
    const auto& text = profile.error().message;
    if (c.expected_status == 200) {
      // A success body over the 4 MiB bound is refused as a whole, and no part of it is parsed.
      EXPECT_EQ(text, "Failed to parse user profile: response body larger than 4194304 bytes")
          << c.name;
    } else {
      // An error body is quoted as far as the bound allows, so the status still reaches the caller
      // even though the body is far too long.
      EXPECT_TRUE(
          text.starts_with("API call failed with status: 500 Internal Server Error and "
                           "body: {\"id\":\"  "))
          << text.substr(0, 200);
      EXPECT_TRUE(text.ends_with(" bytes]")) << text.substr(text.size() - 100);
      EXPECT_LT(text.size(), 1200u);
    }
  }
  // The credit check reports through the log, so its quoted body has to be bounded there as well.
  for (const auto& line : logs_->lines()) EXPECT_LT(line.message.size(), 1200u);
}

TEST_F(HttpApiClientTest, QuotedErrorBodiesAreCutOnACharacterBoundary) {
  // Three-byte characters across the 1000-byte bound: the cut keeps whole characters only.
  std::string body = std::string(998, 'a') + "\xE2\x82\xAC" + std::string(4000, 'b');
  // Keeping 1000 bytes would split the character at bytes 999 to 1001, so 998 remain and the note
  // counts 5001 - 998 = 4003.
  service_.script_once("GET", "/users/me", reply(503, body));
  auto r = run(client_->get_user_profile());
  expect_error(r,
               "API call failed with status: 503 Service Unavailable and body: " +
                   std::string(998, 'a') + "... [truncated 4003 bytes]",
               503);
  // Exactly 1000 bytes still fit and are quoted without a note.
  std::string whole(1000, 'c');
  service_.script_once("POST", "/logs/app", reply(500, whole));
  expect_error(run(client_->send_logs(log_batch({}))),
               "Send logs failed with status: 500 Internal Server Error and body: " + whole, 500);
}

TEST_F(HttpApiClientTest, ABodyWithANulIsRefused) {
  using namespace std::string_literals;
  // The `s` suffix keeps the text after the NUL, where a plain literal would end. The object is 11
  // characters long, so the NUL is at column 12. A parser that stopped at the NUL would have
  // accepted the answer.
  service_.script_once("GET", "/workflow-attention", reply(200, "{\"total\":3}\0garbage"s));
  expect_attention_error(run(client_->get_workflow_attention()),
                         WorkflowAttentionError::Kind::Failed,
                         "parse failed: trailing characters at line 1 column 12");
}

TEST_F(HttpApiClientTest, ConcurrentCallsShareOneClient) {
  std::vector<std::future<Result<void, ApiError>>> pending;
  // Spawns all sixteen before waiting for the first, so the calls overlap on the one client.
  for (int i = 0; i < 16; ++i) pending.push_back(runner_.spawn(client_->send_logs(log_batch({}))));
  for (auto& p : pending) EXPECT_TRUE(p.get().ok());
  // An exact count shows that no call was lost and none was sent twice.
  EXPECT_EQ(service_.requests().size(), 16u);
}

// A write answered with a redirect has failed with that status, like any other: curl would send
// a PATCH on without its body and turn a POST into a GET, and the new address's success would
// pass for the write's. Reads still follow a redirect.
TEST_F(HttpApiClientTest, WritesNeverFollowARedirect) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    Reply moved = reply(status, "moved");
    moved.headers = {{"Location", service_.api_base() + "/elsewhere"}};
    // GET is scripted as well, because a redirected POST may arrive as one. With any of these
    // methods `/elsewhere` answers with success, so following the redirect would make the write
    // look saved.
    for (const char* method : {"GET", "POST", "PATCH"}) {
      service_.script(method, "/meetings/*/transcript", moved);
      service_.script(method, "/meetings/*/end", moved);
      service_.script(method, "/logs/app", moved);
      service_.script(
          method, "/elsewhere",
          reply(method == std::string("POST") ? 201 : 200, R"({"capture_primary":true})"));
    }
    // Starts this status with an empty record, so the path check at the end of the round covers
    // its own requests only.
    service_.clear_requests();
    const std::string phrase = status_with_reason(status);
    expect_error(run(client_->create_transcript("m", transcript_payload())),
                 "Create transcript failed with status: " + phrase + " and body: moved",
                 static_cast<std::uint16_t>(status));
    expect_error(run(client_->patch_transcript("m", transcript_payload())),
                 "Patch transcript failed with status: " + phrase + " and body: moved",
                 static_cast<std::uint16_t>(status));
    expect_error(run(client_->end_meeting("m")),
                 "End meeting failed with status: " + phrase + " and body: moved",
                 static_cast<std::uint16_t>(status));
    expect_error(run(client_->send_logs(log_batch({"info"}))),
                 "Send logs failed with status: " + phrase + " and body: moved",
                 static_cast<std::uint16_t>(status));
    for (const auto& r : service_.requests()) EXPECT_NE(r.path, "/api/elsewhere") << r.method;
    service_.clear_scripts();
  }

  Reply moved = reply(302);
  moved.headers = {{"Location", service_.api_base() + "/token/real"}};
  service_.script("GET", "/auth/transcription/token", moved);
  service_.script("GET", "/token/real", reply(200, R"({"access_token":"moved-token"})"));
  // The read ends with the token from the second address, so the redirect was followed.
  EXPECT_EQ(run(client_->get_transcription_token()).value_or(""), "moved-token");
}

// A one-connection TLS server with the test authority's certificate that answers its first
// request with `answer`.
class TlsAnswer {
 public:
  // Port 0 lets the system choose a free one, which `origin` reads back. The acceptor is listening
  // before the thread starts, so a client can connect as soon as the constructor returns.
  explicit TlsAnswer(std::string answer)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    tls_.use_certificate_chain(boost::asio::buffer(fakes::kTestServerCertPem));
    tls_.use_private_key(boost::asio::buffer(fakes::kTestServerKeyPem),
                         boost::asio::ssl::context::pem);
    // The thread works on members through `this`, so the object must stay where it is until the
    // thread is joined. Errors go into `ec` and end the thread quietly; an exception leaving it
    // would end the whole process.
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) return;
      std::string head;
      // Reads to the blank line that ends the headers, so the answer does not go out before the
      // request has come in.
      boost::asio::read_until(stream, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) return;
      boost::asio::write(stream, boost::asio::buffer(answer), ec);
      stream.shutdown(ec);
    });
  }
  ~TlsAnswer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The thread uses the acceptor, the TLS context and the io_context, so it has to be joined
    // before they are destroyed.
    thread_.join();
  }
  std::string origin() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// An https address's redirect to plain http is refused, for reads too: the answer would come
// unprotected.
TEST_F(HttpApiClientTest, NoRedirectLeadsFromHttpsToHttp) {
  // Uses the transport directly, because it can be given the test authority's certificate. Without
  // that the TLS handshake would fail, and the redirect would never be seen.
  auto transport = CurlTransport::create("test", std::string(fakes::kTestCaPem));
  ASSERT_TRUE(transport.ok());
  // The plain address would answer with success, so a followed redirect would show up as a result
  // without a transport error.
  service_.script("GET", "/plain", reply(200, "plain"));
  TlsAnswer https("HTTP/1.1 302 Found\r\nLocation: " + service_.api_base() +
                  "/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  HttpRequest request;
  request.method = "GET";
  request.url = https.origin() + "/api/users/me";
  request.timeout = 30s;
  auto r = run((*transport)->perform(std::move(request)));
  ASSERT_TRUE(r.transport_error) << r.status << " " << r.body;
  EXPECT_NE(r.transport_error->find("http"), std::string::npos) << *r.transport_error;
  // The error alone could come after the second request was made; the service's record shows that
  // the plain address was never asked.
  for (const auto& seen : service_.requests()) EXPECT_NE(seen.path, "/api/plain");
}

}  // namespace
}  // namespace desktop::services::api_client
