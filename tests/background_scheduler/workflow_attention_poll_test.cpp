/*
 * Runs the workflow attention poll against a scripted API client, a recording notifier and a
 * virtual clock, and compares the calls each side received. A poll fetches a token and a total,
 * checks the session, and compares the total with the baseline kept in the shared tracker. From
 * that come the badge, the emitted event and, after further checks, the toast. The tracker
 * outlives a single poll, so tests with several polls build on the baseline and owner left by the
 * one before. Its mutex has to be free again once a poll ends, also when the poll stops early.
 */
#include "background_scheduler/workflow_attention_poll.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/log_capture.h"
#include "services/cloud_logging/api_batch_logger.h"
#include "runtime/clock.h"
#include "fakes/coroutine_runner.h"
#include "services/workflow_attention/recording_notifier.h"
#include "fakes/fake_api_client.h"
#include "services/workflow_attention/tracker.h"

namespace desktop::background_scheduler {
namespace {

using namespace std::chrono_literals;
using services::api_client::ApiError;
using services::workflow_attention::SharedTracker;
using testing::FakeApiClient;
using Strings = std::vector<std::string>;

constexpr std::string_view kSchedulerTarget = "desktop_lib::background_scheduler";

// Tokens of one owner (the same claims, refreshed) and of another workspace.
const std::string kToken = "Bearer h.eyJzdWIiOiJ1MSIsIndzIjoidzEifQ.first";
// Differs from kToken only in the last part, while kOtherWorkspace also differs in the middle one.
// The tracker has to see the first pair as one owner.
const std::string kRefreshed = "Bearer h.eyJzdWIiOiJ1MSIsIndzIjoidzEifQ.second";
const std::string kOtherWorkspace = "Bearer h.eyJzdWIiOiJ1MSIsIndzIjoidzIifQ.third";

// Waits in real time for something done on another thread, for at least 2000 x 5 ms = 10 s before
// giving up. Returning false lets the test fail instead of hanging.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class WorkflowAttentionPollTest : public ::testing::Test {
 protected:
  // Fills the slot up front, because a poll that finds no client there stops before its first
  // request.
  WorkflowAttentionPollTest() { slot_->client = client_; }

  // Completes with true once the poll has ended.
  boost::asio::awaitable<bool> poll() {
    auto task = run_workflow_attention_poll(tracker_, slot_, notifier_, clock_);
    co_await std::move(task);
    co_return true;
  }
  void run_poll() { runner_.run(poll()); }

  fakes::LogCapture logs_{log::Level::Debug};
  test::CoroutineRunner runner_{2};
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakeApiClient> client_ = std::make_shared<FakeApiClient>(clock_);
  std::shared_ptr<services::cloud_logging::ApiClientSlot> slot_ =
      std::make_shared<services::cloud_logging::ApiClientSlot>();
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<SharedTracker> tracker_ = std::make_shared<SharedTracker>();
};

TEST_F(WorkflowAttentionPollTest, ARiseRunsEveryStepInOrder) {
  client_->attention.script(FakeApiClient::attention_total(kToken, 3));
  run_poll();
  // The session is checked twice, before the badge is touched and again after the preferences
  // request, since the token may change while that request is pending.
  EXPECT_EQ(
      client_->names(),
      (Strings{"get_workflow_attention", "validate_workflow_session " + kToken,
               "get_workflow_alert_preferences " + kToken, "validate_workflow_session " + kToken}));
  // A new tracker starts from 0, hence "3 from 0". The notifier is asked should_notify once before
  // the preferences are fetched and once more right before the toast.
  EXPECT_EQ(notifier_->calls(), (Strings{"set_badge 3", "emit 3 from 0", "should_notify",
                                         "should_notify", "notify 3"}));
  ASSERT_EQ(notifier_->notified().size(), 1u);
  EXPECT_EQ(notifier_->notified()[0], notifier_->emitted()[0]);
  // The event's time comes from the injected clock.
  EXPECT_EQ(notifier_->emitted()[0].timestamp, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(tracker_->tracker.owner_token, kToken);
  EXPECT_FALSE(tracker_->mutex.is_locked());
}

TEST_F(WorkflowAttentionPollTest, AnOverlappingFiringIsSkipped) {
  // The reply takes 10 s of virtual time, so the first poll stays parked in its request until the
  // test advances the clock.
  client_->attention.script({FakeApiClient::attention_total(kToken, 1), 10s});
  auto first = runner_.spawn(poll());
  // Makes sure the first poll is already inside its request. Otherwise the second could get in
  // first and wait for a clock that nobody advances.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));

  run_poll();
  EXPECT_TRUE(logs_.contains("workflow_attention: previous poll still running; skipping",
                             log::Level::Debug));
  EXPECT_EQ(client_->names(), Strings{"get_workflow_attention"});

  clock_->advance(10s);
  // These 20 s are real time, a limit against hanging; the virtual 10 s have already passed.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(notifier_->calls().front(), "set_badge 1");
  for (const auto& e : logs_.entries())
    if (e.message.find("skipping") != std::string::npos) {
      EXPECT_EQ(e.target, kSchedulerTarget);
    }
}

TEST_F(WorkflowAttentionPollTest, AnEmptySlotSkipsThePoll) {
  // Only the slot lets go of the client. The fixture's own pointer keeps it alive, so its empty
  // call list can still be checked.
  slot_->client.reset();
  run_poll();
  EXPECT_TRUE(logs_.contains("workflow_attention: API client not ready yet; skipping poll",
                             log::Level::Debug));
  EXPECT_TRUE(client_->calls().empty());
  EXPECT_TRUE(notifier_->calls().empty());
  EXPECT_FALSE(tracker_->mutex.is_locked());
  EXPECT_TRUE(slot_->mutex.try_lock().has_value());
}

TEST_F(WorkflowAttentionPollTest, ATokenChangedBeforeTheSessionCheckClearsTheBadge) {
  client_->attention.script(FakeApiClient::attention_total(kToken, 3));
  run_poll();
  notifier_->clear();

  client_->attention.script(FakeApiClient::attention_total(kToken, 5));
  // The session check answers that the token is no longer the current one. The badge is cleared,
  // but the total of 5 is not taken over: baseline and owner stay as the first poll left them.
  client_->session.script(false);
  run_poll();
  EXPECT_EQ(notifier_->calls(), Strings{"clear_badge"});
  EXPECT_EQ(tracker_->tracker.last_total, 3u);
  EXPECT_EQ(tracker_->tracker.owner_token, kToken);

  // The next poll restores the badge; the kept baseline makes 5 a rise from 3.
  notifier_->clear();
  // With the user not looking away, the poll ends at the first should_notify, which keeps the
  // expected list short.
  notifier_->set_looking_away(false);
  client_->attention.script(FakeApiClient::attention_total(kToken, 5));
  run_poll();
  EXPECT_EQ(notifier_->calls(), (Strings{"set_badge 5", "emit 5 from 3", "should_notify"}));
}

TEST_F(WorkflowAttentionPollTest, TheOwnerDecidesWhetherTheBaselineStays) {
  notifier_->set_looking_away(false);
  struct Step {
    std::string token;
    std::uint32_t total;
    Strings calls;
  };
  // The tracker is kept across the steps. A refreshed token with the same total causes no calls,
  // yet it replaces the stored one. Another workspace restarts the baseline at 0 and so emits 3
  // again, but the badge already shows 3 and is not set twice. A drop to 2 only changes the badge.
  const std::vector<Step> steps = {
      {kToken, 3, {"set_badge 3", "emit 3 from 0", "should_notify"}},
      {kRefreshed, 3, {}},
      {kOtherWorkspace, 3, {"emit 3 from 0", "should_notify"}},
      {kOtherWorkspace, 2, {"set_badge 2"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.token);
    notifier_->clear();
    client_->attention.script(FakeApiClient::attention_total(step.token, step.total));
    run_poll();
    EXPECT_EQ(notifier_->calls(), step.calls);
    EXPECT_EQ(tracker_->tracker.owner_token, step.token);
  }
}

TEST_F(WorkflowAttentionPollTest, WhatStopsTheToast) {
  using Preferences = Result<bool, ApiError>;
  // `sessions` answers the session checks in order, and an empty list leaves the client's default
  // answer. `toast` says whether notify was reached, so it is true even where showing the toast
  // fails.
  struct Case {
    const char* name;
    std::deque<bool> should_notify;
    Preferences preferences;
    std::deque<FakeApiClient::SessionResult> sessions;
    std::optional<std::string> toast_error;
    bool toast;
    std::optional<std::string> line;  // warn line of the tracker
  };
  const Preferences refused = Err(ApiError{"workflow alert preference API returned 500", 500});
  // The rows follow the order of the checks. In "second check: another token" the preferences are
  // refused as well, yet no warning is expected: the changed session is noticed first and ends the
  // poll quietly.
  const std::vector<Case> cases = {
      {"user looking", {false}, true, {}, {}, false, {}},
      {"preferences say no", {true, true}, false, {}, {}, false, {}},
      {"preferences refused",
       {true, true},
       refused,
       {},
       {},
       false,
       "workflow_attention: notification skipped: workflow alert preference API returned 500"},
      {"second check: another token", {true, true}, refused, {true, false}, {}, false, {}},
      {"second check: unreadable",
       {true, true},
       true,
       {true, FakeApiClient::attention_failed("Session validation failed")},
       {},
       false,
       "workflow_attention: notification skipped: session could not be verified"},
      {"looking before the toast", {true, false}, true, {}, {}, false, {}},
      {"toast refused",
       {true, true},
       true,
       {},
       "toast failed: no server",
       true,
       "workflow_attention: failed to show OS notification: toast failed: no server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new tracker the total of 2 would be a rise from 0 in the first case only, and the
    // later ones would not get as far as a toast.
    tracker_->tracker = {};
    // A new client also drops scripted replies that the previous case did not use, such as the
    // preferences when the user was looking.
    client_ = std::make_shared<FakeApiClient>(clock_);
    slot_->client = client_;
    notifier_->clear();
    logs_.clear();
    notifier_->answer_should_notify(c.should_notify);
    notifier_->fail_notify(c.toast_error);
    client_->alert_preferences.script(c.preferences);
    for (const auto& s : c.sessions) client_->session.script(s);
    client_->attention.script(FakeApiClient::attention_total(kToken, 2));
    run_poll();
    EXPECT_EQ(notifier_->notified().size(), c.toast ? 1u : 0u);
    std::vector<std::string> warnings;
    for (const auto& e : logs_.entries())
      if (e.level == log::Level::Warn) warnings.push_back(e.message);
    EXPECT_EQ(warnings, c.line ? Strings{*c.line} : Strings{});
    // Here the first should_notify already said no, so the first session check must be the last
    // request and the preferences are not fetched.
    if (!c.should_notify.front()) {
      EXPECT_EQ(client_->names().back(), "validate_workflow_session " + kToken);
    }
    EXPECT_FALSE(tracker_->mutex.is_locked());
  }
}

}  // namespace
}  // namespace desktop::background_scheduler
