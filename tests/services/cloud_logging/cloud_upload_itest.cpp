// Records logged through the facade reach the fake service's "/logs/app" through the real
// uploader and the real HTTP client: the body's bytes with their key order, the bearer header and
// the trace header.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <nlohmann/json.hpp>

#include "fakes/fake_service.h"
#include "fakes/log_capture.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "services/api_client/http_api_client.h"
#include "services/api_client/scripted_tokens.h"
#include "services/cloud_logging/api_batch_logger.h"
#include "services/cloud_logging/bootstrap.h"

using desktop::records::LogEntry;
using desktop::records::LogMetadata;

namespace desktop::services::cloud_logging {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "desktop_lib::cloud_upload_itest";

std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class CloudUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    auto client = api_client::HttpApiClient::create(
        service_.api_base(), std::make_shared<test::ScriptedTokens>("Bearer tok-logs-1"), "0.105.0",
        "local");
    ASSERT_TRUE(client.ok());
    slot_->client = std::make_shared<api_client::HttpApiClient>(std::move(*client));
    saved_level_ = log::EFFECTIVE_LOG_LEVEL.load();
    log::add_sink(target_);
    start_cloud_logger(*logger_, slot_, metadata_, runtime_.executor(),
                       std::make_shared<runtime::SystemClock>());
  }
  void TearDown() override {
    log::remove_sink(target_);
    log::EFFECTIVE_LOG_LEVEL = saved_level_;
  }

  void set_level(log::Level level) { log::EFFECTIVE_LOG_LEVEL = static_cast<std::uint8_t>(level); }

  // The uploads the service has received so far.
  std::vector<fakes::RecordedRequest> uploads() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : service_.requests())
      if (r.path == "/api/logs/app") out.push_back(r);
    return out;
  }

  // Flushes and answers the last upload, which the flush's answer follows.
  fakes::RecordedRequest flush() {
    std::promise<Status> answer;
    logger_->flush(runtime_.executor(), [&](Status s) { answer.set_value(std::move(s)); });
    auto done = answer.get_future();
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
    auto sent = uploads();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? fakes::RecordedRequest{} : sent.back();
  }

  fakes::FakeService service_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{"itest", 2}};
  std::shared_ptr<ApiClientSlot> slot_ = std::make_shared<ApiClientSlot>();
  std::shared_ptr<ApiBatchLogger> logger_ = std::make_shared<ApiBatchLogger>();
  std::shared_ptr<log::Sink> target_ = cloud_log_target(logger_);
  const LogMetadata metadata_{"0.105.0", "linux", "6.1.0", "d425975e", "2026-11-12 03:06:46 UTC"};
  std::uint8_t saved_level_ = 0;
};

TEST_F(CloudUpload, TheBodyKeepsItsOrderAndTheHeadersFollowTheLevels) {
  set_level(log::Level::Trace);
  log::info(kTarget, "quote \" backslash \\ line\nbreak 🛑");
  log::debug(kTarget, "a debug line");
  auto sent = flush();

  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok-logs-1");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("X-Trace-Debug"), "1");
  // Compact, keys in their order, the emoji raw: what a compact re-write of the parse gives.
  auto body = ordered_json::parse(sent.body);
  EXPECT_EQ(body.dump(), sent.body);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"metadata", "logs"}));
  EXPECT_EQ(sent.body.substr(0, sent.body.find(R"(,"logs":)")),
            R"({"metadata":{"app_version":"0.105.0","os":"linux","os_version":"6.1.0",)"
            R"("git_commit":"d425975e","build_date":"2026-11-12 03:06:46 UTC"})");
  // The interval's first tick comes at once, so the two lines go out in one upload or two.
  std::string bodies;
  std::vector<ordered_json> ours;
  for (const auto& upload : uploads()) {
    bodies += upload.body;
    auto logs = ordered_json::parse(upload.body)["logs"];
    for (const auto& e : logs)
      if (e["target"] == kTarget) ours.push_back(e);
  }
  // The facility writes the line break as "\n" into its line; the body escapes that backslash.
  EXPECT_NE(bodies.find(R"(quote \" backslash \\ line\\nbreak 🛑)"), std::string::npos) << bodies;
  ASSERT_EQ(ours.size(), 2u) << bodies;
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[desktop_lib::cloud_upload_itest\])"
      R"(\[(INFO|DEBUG)\] .*)");
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)");
  for (const auto& e : ours) {
    EXPECT_EQ(keys(e),
              (std::vector<std::string>{"level", "target", "message", "timestamp", "module_path"}));
    EXPECT_TRUE(e["module_path"].is_null());
    EXPECT_TRUE(std::regex_match(e["message"].get<std::string>(), line)) << e["message"];
    EXPECT_TRUE(std::regex_match(e["timestamp"].get<std::string>(), stamp)) << e["timestamp"];
  }
  EXPECT_EQ(ours[0]["level"], "INFO");
  EXPECT_TRUE(ours[0]["message"].get<std::string>().ends_with(
      R"([INFO] quote " backslash \ line\nbreak 🛑)"));
  EXPECT_EQ(ours[1]["level"], "DEBUG");

  // At info level nothing asks for trace debugging. The first flush takes what the last upload
  // logged itself.
  set_level(log::Level::Info);
  flush();
  log::info(kTarget, "only info");
  log::warn(kTarget, "and a warning");
  auto plain = flush();
  EXPECT_EQ(plain.header("X-Trace-Debug"), std::nullopt);
  EXPECT_EQ(plain.header("Authorization"), "Bearer tok-logs-1");
  EXPECT_NE(plain.body.find("only info"), std::string::npos);
}

// A failed upload is reported in the local log, with the status or the transport's text, and that
// report is not itself uploaded.
TEST_F(CloudUpload, AFailedUploadIsReportedLocallyOnly) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listening
    const char* reported;
  };
  const Case cases[] = {
      {"server error", 500,
       "the last error: Send logs failed with status: 500 Internal Server "
       "Error and body: {}"},
      {"too large", 413, "the last error: Send logs failed with status: 413 Payload Too Large"},
      {"nothing listening", 0, "the last error: Failed to send desktop logs: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::LogCapture logs;
    fakes::FakeService failing;
    ASSERT_TRUE(failing.start());
    const auto base = failing.api_base();
    if (c.status) {
      fakes::Reply reply;
      reply.status = c.status;
      reply.body = "{}";
      failing.script("POST", "/logs/app", reply);
    } else {
      failing.stop();
    }
    auto client = api_client::HttpApiClient::create(
        base, std::make_shared<test::ScriptedTokens>("Bearer tok-logs-1"), "0.105.0", "local");
    ASSERT_TRUE(client.ok());
    auto slot = std::make_shared<ApiClientSlot>();
    slot->client = std::make_shared<api_client::HttpApiClient>(std::move(*client));
    auto logger = std::make_shared<ApiBatchLogger>();
    start_cloud_logger(*logger, slot, metadata_, runtime_.executor(),
                       std::make_shared<runtime::SystemClock>());
    logger->log(LogEntry{"INFO", "t", "m", {}, {}, {}, {}, {}});
    std::promise<Status> answer;
    logger->flush(runtime_.executor(), [&](Status s) { answer.set_value(std::move(s)); });
    auto done = answer.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(logs.count("Cloud log upload failed: 1 records lost in 1 batches", log::Level::Warn),
              1u);
    EXPECT_TRUE(logs.contains(c.reported)) << ::testing::PrintToString(logs.messages());
  }
  for (const auto& upload : uploads())
    EXPECT_EQ(upload.body.find("Cloud log upload failed"), std::string::npos);
  // This logger's target saw the reports and kept none; a line of its own gives the flush
  // something to send.
  log::info(kTarget, "after the failed uploads");
  auto sent = flush();
  EXPECT_NE(sent.body.find("after the failed uploads"), std::string::npos);
  EXPECT_EQ(sent.body.find("Cloud log upload failed"), std::string::npos);
}

}  // namespace
}  // namespace desktop::services::cloud_logging
