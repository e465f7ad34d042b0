#include "lib/run_events.h"

#include <deque>
#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "keepawake_utils/keepawake_utils.h"
#include "platform/fake/fake_platform.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {

using namespace std::chrono_literals;
using shell::RunEvent;

// Services that record the order of calls; time is virtual and moves only while the exit waits
// and serves the main loop.
struct Fixture : ::testing::Test {
  std::vector<std::string> order;
  std::chrono::steady_clock::time_point t0{};
  std::chrono::steady_clock::duration elapsed{};
  std::deque<std::function<void()>> main_queue;
  std::optional<int> ended;
  fakes::LogCapture logs{log::Level::Info};
  Done hung_done;  // kept alive so a hung step never resolves

  RunEventDeps deps;

  Fixture() {
    auto& s = deps.shutdown;
    s.now = [this] { return t0 + elapsed; };
    s.serve_main = [this](std::chrono::nanoseconds max_wait) {
      if (main_queue.empty()) {
        elapsed += max_wait;
        return;
      }
      auto job = std::move(main_queue.front());
      main_queue.pop_front();
      job();
    };
    s.stop_capture = [this](Done done) {
      order.push_back("capture stop");
      done({});
    };
    s.disable_keepawake = [this]() -> Status {
      order.push_back("keep-awake off");
      return {};
    };
    s.stop_emitter = [this] {
      order.push_back("emitter stop");
      return true;
    };
    s.release_tape = [this](std::function<void(bool)> done) {
      order.push_back("tape release");
      done(true);
    };
    // The upload needs the main thread (for the session token) before it can finish.
    s.flush_logs = [this](Done done) {
      order.push_back("flush");
      main_queue.push_back([done] { done({}); });
    };
    s.terminate_overlay = [this](std::function<void(bool)> done) {
      order.push_back("overlay terminate");
      done(true);
    };
    s.end_process = [this](int code) {
      order.push_back("end");
      ended = code;
    };
    deps.update_installing = [] { return false; };
    deps.hide_main_window = [this]() -> Result<bool> {
      order.push_back("hide");
      return true;
    };
    deps.show_quit_confirmation = [this] { order.push_back("confirm quit"); };
  }

  void hang(AsyncStep& step, std::string name) {
    step = [this, name](Done done) {
      order.push_back(name);
      hung_done = std::move(done);
    };
  }
  void handle(RunEvent::Kind kind, std::optional<int> code = std::nullopt, std::string label = {}) {
    RunEvent event(kind, code, std::move(label));
    handle_run_event(deps, event);
    last_prevented = event.prevented();
  }
  bool last_prevented = false;
};

TEST_F(Fixture, ExitStopsTheCaptureFirstThenRunsTheStepsInOrderAndEndsWithZero) {
  handle(RunEvent::Kind::ExitRequested, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"capture stop", "keep-awake off", "emitter stop",
                                             "tape release", "flush", "overlay terminate", "end"}));
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(logs.contains("✅ Cloud logs flushed successfully"));
  EXPECT_TRUE(logs.contains("✅ WebEmitter shutdown signal sent"));
  EXPECT_TRUE(logs.contains("✅ Pelda terminate signal sent"));
  // The flush was answered by main-thread work served during the wait, with no time passing.
  EXPECT_EQ(elapsed, std::chrono::steady_clock::duration::zero());
}

TEST_F(Fixture, EveryCodeButTheRestartCodeTakesTheExitPath) {
  for (std::optional<int> code : {std::optional<int>(0), std::optional<int>(), std::optional(7)}) {
    order.clear();
    ended.reset();
    deps.exiting->store(false);
    handle(RunEvent::Kind::ExitRequested, code);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(order.front(), "capture stop");
  }
}

TEST_F(Fixture, HungStepsAreEachBoundedAndTheExitStillEndsWithZero) {
  hang(deps.shutdown.stop_capture, "capture stop");
  hang(deps.shutdown.flush_logs, "flush");
  // The overlay lock is held elsewhere: terminate never gets it.
  deps.shutdown.terminate_overlay = [this](std::function<void(bool)>) {
    order.push_back("overlay terminate");
  };
  // A writer stuck on a full disk never finishes.
  deps.shutdown.release_tape = [this](std::function<void(bool)>) {
    order.push_back("tape release");
  };
  handle(RunEvent::Kind::ExitRequested, 0);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(order.back(), "end");
  EXPECT_TRUE(logs.contains("Timed out while stopping capture on exit", log::Level::Warn));
  EXPECT_TRUE(logs.contains("Timed out while flushing cloud logs on exit", log::Level::Warn));
  EXPECT_TRUE(logs.contains("Timed out while sending Pelda terminate on exit", log::Level::Warn));
  EXPECT_TRUE(logs.contains("Timed out while closing the audio tape on exit", log::Level::Warn));
  EXPECT_FALSE(logs.contains("✅ Pelda terminate signal sent"));
  EXPECT_GE(elapsed, 17s);
  EXPECT_LT(elapsed, 17s + 100ms);
}

TEST_F(Fixture, FailuresAreLoggedAndSkippedServicesLeaveTheirLinesOut) {
  deps.shutdown.disable_keepawake = []() -> Status { return Err(std::string("no assertion")); };
  deps.shutdown.flush_logs = [](Done done) { done(Err(std::string("Background task died"))); };
  deps.shutdown.stop_emitter = [] { return false; };
  deps.shutdown.terminate_overlay = [](std::function<void(bool)> done) { done(false); };
  handle(RunEvent::Kind::ExitRequested, 0);
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(
      logs.contains("Failed to disable keep-awake on exit: no assertion", log::Level::Warn));
  EXPECT_TRUE(
      logs.contains("Failed to flush cloud logs on exit: Background task died", log::Level::Warn));
  EXPECT_TRUE(logs.contains("🛑 Stopping WebEmitter..."));
  EXPECT_FALSE(logs.contains("✅ WebEmitter shutdown signal sent"));
  EXPECT_FALSE(logs.contains("✅ Pelda terminate signal sent"));
}

TEST_F(Fixture, RestartStopsTheCaptureThenTheEmitterAndFlushesForASecond) {
  hang(deps.shutdown.flush_logs, "flush");
  handle(RunEvent::Kind::ExitRequested, shell::kRestartCode);
  EXPECT_EQ(order, (std::vector<std::string>{"capture stop", "emitter stop", "flush"}));
  EXPECT_FALSE(ended.has_value());
  EXPECT_FALSE(last_prevented);
  EXPECT_TRUE(logs.contains("🔄 App restart requested - quick log flush"));
  EXPECT_TRUE(logs.contains("⚠️ Log flush timed out before restart", log::Level::Warn));
  EXPECT_FALSE(logs.contains("🛑 Stopping WebEmitter..."));
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 1s + 100ms);
}

TEST_F(Fixture, ASecondExitRequestDuringTheExitIsIgnored) {
  deps.shutdown.flush_logs = [this](Done done) {
    order.push_back("flush");
    main_queue.push_back([this, done] {
      handle(RunEvent::Kind::ExitRequested, 0);  // e.g. the quit dialog answered twice
      EXPECT_TRUE(last_prevented);
      done({});
    });
  };
  handle(RunEvent::Kind::ExitRequested, 0);
  EXPECT_EQ(std::count(order.begin(), order.end(), "end"), 1);
}

TEST_F(Fixture, CloseOfMainAsksToQuitOrHidesDuringAnUpdate) {
  handle(RunEvent::Kind::WindowCloseRequested, std::nullopt, "main");
  EXPECT_TRUE(last_prevented);
  EXPECT_EQ(order, std::vector<std::string>{"confirm quit"});
  EXPECT_TRUE(logs.contains("🛑 Window close requested - confirming quit"));

  order.clear();
  deps.update_installing = [] { return true; };
  handle(RunEvent::Kind::WindowCloseRequested, std::nullopt, "main");
  EXPECT_TRUE(last_prevented);
  EXPECT_EQ(order, std::vector<std::string>{"hide"});
  EXPECT_TRUE(logs.contains("🛑 Window close requested during update - hiding"));

  deps.hide_main_window = []() -> Result<bool> { return Err(std::string("gone")); };
  handle(RunEvent::Kind::WindowCloseRequested, std::nullopt, "main");
  EXPECT_TRUE(last_prevented);
  EXPECT_TRUE(logs.contains("Failed to hide main window: gone", log::Level::Error));
}

TEST_F(Fixture, OtherWindowsAndEventsAreLeftAlone) {
  for (std::string label : {"Main", "main2", "notification"}) {
    handle(RunEvent::Kind::WindowCloseRequested, std::nullopt, label);
    EXPECT_FALSE(last_prevented) << label;
  }
  handle(RunEvent::Kind::Ready);
  handle(RunEvent::Kind::Exit);
  EXPECT_TRUE(order.empty());
}

class RecordingKeepAwake : public keepawake_utils::KeepAwakeState {
 public:
  Status update(bool display, bool idle, bool sleep, std::string_view reason) override {
    calls.push_back(fmt::format("{}{}{} {}", display, idle, sleep, reason));
    return {};
  }
  std::vector<std::string> calls;
};

TEST(ShellRunEventDeps, LooksUpTheStatesWhenTheEventArrives) {
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  auto deps = shell_run_event_deps(app, fakes.loop);

  EXPECT_FALSE(deps.shutdown.stop_emitter());
  EXPECT_TRUE(deps.shutdown.disable_keepawake().ok());
  EXPECT_FALSE(deps.hide_main_window().value());

  auto keep_awake = std::make_shared<RecordingKeepAwake>();
  app.manage<keepawake_utils::KeepAwakeState>(keep_awake);
  EXPECT_TRUE(deps.shutdown.disable_keepawake().ok());
  EXPECT_EQ(keep_awake->calls, std::vector<std::string>{"falsefalsefalse app exit"});

  shell::WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(app.create_window(config).ok());
  EXPECT_TRUE(deps.hide_main_window().value());
  EXPECT_FALSE(fakes.web_views->view("main")->is_visible());
}

}  // namespace
}  // namespace desktop::lib
