// The update and version commands as the page receives them (exact answer texts, keys in their
// declared order), and the restart that saves a running capture before it flushes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_updates/app_updates.h"
#include "app_updates/fake_updater.h"
#include "fakes/log_capture.h"
#include "lib/dispatcher.h"
#include "lib/run_events.h"
#include "platform/fake/fake_platform.h"
#include "fakes/coroutine_runner.h"
#include "shell/app.h"

namespace desktop::app_updates {
namespace {

using namespace std::chrono_literals;
using test::FakeUpdater;
using test::update_of;

// Sends commands by name through lib::invoke_handler and compares the complete answer text, so a
// changed key order or wording fails a test. The fixture's call() waits for the responder and
// turns its two arguments into an Answer, which the stream operator prints when a comparison
// fails. The scripted updater and the pending slot last for a whole test, so a later command sees
// what an earlier one stored. The restart test uses none of this: it hands run_restart a set of
// recording steps and a clock of its own.
struct Answer {
  bool ok = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << (a.ok ? "ok " : "error ") << a.text;
}

struct UpdateCommands : ::testing::Test {
  fakes::LogCapture logs{log::Level::Debug};
  desktop::test::CoroutineRunner runner;
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  // Command coroutines run detached on the runner, so call() learns of the result through the
  // responder and not through the end of the coroutine. The lambda and the context use members
  // declared above them, which are therefore built first and destroyed last.
  lib::DispatcherContext context{[this](boost::asio::awaitable<void> task) {
                                   boost::asio::co_spawn(runner.io(), std::move(task),
                                                         boost::asio::detached);
                                 },
                                 "0.105.0",
                                 {},
                                 updater};

  // The app gets the same slot that the test holds, so the tests can see what a command stored.
  UpdateCommands() { app.manage(pending); }

  Answer call(const std::string& command) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Answer> answer;
    shell::Invocation invocation;
    invocation.command = command;
    invocation.args = shell::InvokeBody{nlohmann::json::object(), std::nullopt};
    invocation.app = &app;
    invocation.responder = std::make_shared<shell::Responder>([&](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      answer = Answer{ok, std::move(text)};
      answered.notify_all();
    });
    EXPECT_TRUE(lib::invoke_handler(invocation, context));
    // Locked only after the handler has returned, because a responder called on this thread takes
    // the same mutex. The predicate covers an answer that came before the wait began.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(answered.wait_for(lock, 10s, [&] { return answer.has_value(); })) << command;
    // Without an answer this is an error with empty text, so the comparison in the test fails too.
    return answer.value_or(Answer{});
  }
};

TEST_F(UpdateCommands, CheckAnswersTheMetadataInDeclaredOrderNullOrTheMessage) {
  auto found = update_of("0.106.0");
  found.body = "Fixes";
  found.date = parse_rfc3339("2025-03-04T09:05:00Z").value();
  updater->answer(std::optional<Update>(found));
  EXPECT_EQ(call("check_for_updates"),
            (Answer{true, R"({"version":"0.106.0","currentVersion":"0.105.0",)"
                          R"("date":"2025-03-04 9:05:00.0 +00:00:00","body":"Fixes"})"}));
  EXPECT_EQ(pending->held_version(), "0.106.0");
  // The page has its answer: no event is published.
  EXPECT_FALSE(logs.contains("📡 Published"));

  // A failure leaves the earlier update ready to install, and is neither classified nor logged.
  logs.clear();
  // The error reaches the page as a JSON string, which is why the expected text has quotes of its
  // own.
  updater->answer(Err(test::network_down()));
  EXPECT_EQ(call("check_for_updates"),
            (Answer{false, R"("request to https://api.example.test/api/update/windows/x86_64/)"
                           R"(0.105.0 failed: Could not connect to server")"}));
  EXPECT_EQ(pending->held_version(), "0.106.0");
  EXPECT_FALSE(logs.contains("Update check"));

  updater->answer(std::optional<Update>());
  EXPECT_EQ(call("check_for_updates"), (Answer{true, "null"}));
  EXPECT_FALSE(pending->holds());
}

TEST_F(UpdateCommands, VersionAndCapabilitiesKeepTheirKeyOrder) {
  EXPECT_EQ(call("get_version"), (Answer{true, R"({"version":"0.105.0"})"}));
  auto capabilities = call("get_app_capabilities");
  EXPECT_EQ(
      capabilities,
      (Answer{true, R"({"commands":["start_mixed_capture","stop_mixed_capture",)"
                    R"("get_transcript_segments","check_for_updates","install_update",)"
                    R"("trigger_update","get_version","get_app_capabilities","restart_app",)"
                    R"("show_notification_window","toggle_update_keepawake_state",)"
                    R"("get_capture_state","check_audio_permissions","simulate_device_change",)"
                    R"("set_transcriber_role","pelda_send_state","pelda_set_enabled",)"
                    R"("consume_pending_deep_link","consume_pending_auth_callback",)"
                    R"("consume_pending_navigation","ack_navigation_intent",)"
                    R"("set_transcript_write_scope","request_quit"],"version":"0.105.0",)"
                    R"("updaterAvailable":true})"}));
  // Asking a second time must give the same text, as the first call may not change anything.
  EXPECT_EQ(call("get_app_capabilities"), capabilities);
}

// The restart saves a running capture first (bounded like the exit's), then flushes.
TEST(RestartApp, ARunningCaptureIsStoppedBeforeTheFlush) {
  fakes::LogCapture logs{log::Level::Info};
  struct Case {
    bool capture_hangs;
    std::vector<std::string> order;
    std::chrono::milliseconds waited;
  };
  // The quick case has to come first. Both share one log capture, and the warning of the hanging
  // case would still be found in a case after it.
  for (const Case& c : {Case{false, {"capture stop", "emitter stop", "flush"}, 0ms},
                        Case{true, {"capture stop", "emitter stop", "flush"}, 5000ms}}) {
    std::vector<std::string> order;
    std::chrono::steady_clock::duration elapsed{};
    // Holds the callback of a capture that never finishes, so that it stays uncalled but alive
    // while run_restart waits.
    lib::Done kept;
    lib::ShutdownSteps steps;
    // Time is simulated: it stands still until serve_main adds the wait it was asked for. The
    // five-second limit thus passes at once, and without that addition the wait for a hanging
    // capture would never reach it.
    steps.now = [&] { return std::chrono::steady_clock::time_point{} + elapsed; };
    steps.serve_main = [&](std::chrono::nanoseconds wait) { elapsed += wait; };
    steps.stop_capture = [&](lib::Done done) {
      order.push_back("capture stop");
      if (c.capture_hangs)
        kept = std::move(done);
      else
        done({});
    };
    steps.stop_emitter = [&] {
      order.push_back("emitter stop");
      return true;
    };
    steps.flush_logs = [&](lib::Done done) {
      order.push_back("flush");
      done({});
    };
    lib::run_restart(steps, lib::ShutdownBounds{});
    EXPECT_EQ(order, c.order);
    EXPECT_GE(elapsed, c.waited);
    // Leaves room for a last wait that goes a little beyond the limit.
    EXPECT_LT(elapsed, c.waited + 100ms);
    EXPECT_EQ(logs.contains("Timed out while stopping capture on restart", log::Level::Warn),
              c.capture_hangs);
  }
}

}  // namespace
}  // namespace desktop::app_updates
