// The poll over the real HTTP client against the fake service's workflow routes.
#include <gtest/gtest.h>

#include "background_scheduler/workflow_attention_poll.h"
#include "fakes/fake_service.h"
#include "fakes/log_capture.h"
#include "services/cloud_logging/api_batch_logger.h"
#include "runtime/clock.h"
#include "fakes/coroutine_runner.h"
#include "services/api_client/scripted_tokens.h"
#include "services/api_client/http_api_client.h"
#include "services/workflow_attention/recording_notifier.h"
#include "services/workflow_attention/tracker.h"

namespace desktop::services::workflow_attention {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The token provider hands out this text, scheme included, and the requests are expected to carry
// it unchanged in their authorization header.
const std::string kToken = "Bearer h.eyJzdWIiOiJ1MSIsIndzIjoidzEifQ.sig";

using test::ScriptedTokens;

fakes::Reply json_reply(int status, std::string body) {
  fakes::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Joins a real HTTP client, a fake service and a recording notifier around one shared tracker. The
// tracker outlives the single poll, so each poll in a test is judged against the totals before it.
class WorkflowAttentionItest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to run first because the client is built from its address. The poll finds
    // the client through the slot, so the slot is filled last; a fatal failure here keeps the test
    // body from running.
    ASSERT_TRUE(service_.start());
    auto client = api_client::HttpApiClient::create(service_.api_base(), tokens_, "1.2.3", "local");
    ASSERT_TRUE(client.ok());
    slot_->client = std::make_shared<api_client::HttpApiClient>(std::move(*client));
  }

  // One poll whose count request gets `reply`; the calls it made on the notifier.
  Strings poll(std::optional<fakes::Reply> reply) {
    // Without a reply nothing is scripted, which suits a poll made while the service is stopped.
    // Clearing the notifier first keeps the returned list to this poll's calls.
    if (reply) service_.script_once("GET", "/workflow-attention", std::move(*reply));
    notifier_->clear();
    runner_.run(run_poll());
    return notifier_->calls();
  }
  boost::asio::awaitable<bool> run_poll() {
    auto task =
        background_scheduler::run_workflow_attention_poll(tracker_, slot_, notifier_, clock_);
    co_await std::move(task);
    co_return true;
  }
  Strings poll_total(int total) {
    return poll(json_reply(200, R"({"total":)" + std::to_string(total) + "}"));
  }

  fakes::FakeService service_;
  fakes::LogCapture logs_{log::Level::Debug};
  test::CoroutineRunner runner_{2};
  std::shared_ptr<ScriptedTokens> tokens_ = std::make_shared<ScriptedTokens>(kToken);
  std::shared_ptr<runtime::Clock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<services::cloud_logging::ApiClientSlot> slot_ =
      std::make_shared<services::cloud_logging::ApiClientSlot>();
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<SharedTracker> tracker_ = std::make_shared<SharedTracker>();
};

TEST_F(WorkflowAttentionItest, ASeriesOfPolls) {
  // When the preferences allow it, the notifier is asked twice before it is told to notify. When
  // they do not, the list ends after the first question, as the poll with
  // notify_on_task_assignment false shows.
  const Strings toast = {"should_notify", "should_notify"};
  auto with_toast = [&](Strings calls, int total) {
    calls.insert(calls.end(), toast.begin(), toast.end());
    calls.push_back("notify " + std::to_string(total));
    return calls;
  };
  EXPECT_EQ(poll_total(2), with_toast({"set_badge 2", "emit 2 from 0"}, 2));
  auto count = service_.wait_for_request("GET", "/api/workflow-attention", 1s);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->header("authorization"), kToken);
  auto preferences = service_.wait_for_request("GET", "/api/users/me/preferences", 1s);
  ASSERT_TRUE(preferences);
  EXPECT_EQ(preferences->header("authorization"), kToken);

  // 5 is a rise from 2 and brings the toast; 1 is a fall, so the badge changes without an event or
  // a toast.
  EXPECT_EQ(poll_total(5), with_toast({"set_badge 5", "emit 5 from 2"}, 5));
  EXPECT_EQ(poll_total(1), Strings{"set_badge 1"});

  EXPECT_EQ(poll(json_reply(401, R"({"detail":"expired"})")), Strings{"clear_badge"});
  EXPECT_TRUE(logs_.contains(
      "workflow_attention: session gone (API returned 401 Unauthorized); clearing badge",
      log::Level::Info));

  // A service that went away, then one that stops in mid-answer: the badge stays as it is.
  int port = service_.port();
  service_.stop();
  EXPECT_EQ(poll(std::nullopt), Strings{});
  EXPECT_TRUE(logs_.contains("workflow_attention: poll failed (request failed: ", log::Level::Warn))
      << testing::PrintToString(logs_.messages());
  // The client still holds the address it was created with, so the service must come back on the
  // same port.
  ASSERT_TRUE(service_.start(port));
  // The status is 200 but the body breaks off, so the poll counts as failed and the 7 must not
  // reach the badge.
  fakes::Reply cut = json_reply(200, R"({"total":7})");
  cut.cut_body = true;
  EXPECT_EQ(poll(cut), Strings{});
  EXPECT_TRUE(logs_.contains("workflow_attention: poll failed (parse failed: ", log::Level::Warn));
  // Still the state left by the 401: neither of the two failed polls changed it.
  EXPECT_EQ(tracker_->tracker.badge, BadgeState::cleared());

  // After the session ended every positive total is a rise from 0; the preferences say no.
  service_.script_once("GET", "/users/me/preferences",
                       json_reply(200, R"({"notify_on_task_assignment":false})"));
  EXPECT_EQ(poll_total(1), (Strings{"set_badge 1", "emit 1 from 0", "should_notify"}));

  // Signed out: the token provider's text is the reason.
  logs_.clear();
  // From here the provider yields an error in place of a token. The scripted total of 4 leaves no
  // trace in the calls; the missing token ends the session instead.
  tokens_->answer(Err(std::string(api_client::kTokenCookieNotFound)));
  EXPECT_EQ(poll_total(4), Strings{"clear_badge"});
  EXPECT_TRUE(
      logs_.contains("workflow_attention: session gone (kestrumToken cookie not found for "
                     "expected domain); clearing badge"));

  for (const auto& line : logs_.messages()) EXPECT_EQ(line.find("Bearer"), std::string::npos);
}

}  // namespace
}  // namespace desktop::services::workflow_attention
