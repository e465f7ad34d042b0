// The install command and the background installation task on a virtual clock with a scripted
// updater: refusals, one install at a time, the flag cleared before any outcome is reported, the
// 300 s deadline and the messages sent before it, and the success branches.
#include "app_updates/update_install.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_updates/fake_updater.h"
#include "audio/capture_controller.h"
#include "fakes/log_capture.h"
#include "runtime/clock.h"

namespace desktop::app_updates {
namespace {

using namespace std::chrono_literals;
using log::Level;
using test::FakeUpdater;
using test::update_of;

// State for calling install_update directly. The start callback only records the version, so an
// entry in started means that every check was passed, and no background task runs.
struct Refusals : ::testing::Test {
  fakes::LogCapture logs{Level::Info};
  PendingUpdate pending;
  UpdateInstallFlag flag;
  records::CaptureState capture;
  std::vector<std::string> started;

  Result<void, AppUpdateError> install() {
    return install_update(pending, flag, capture,
                          [this](Update u) { started.push_back(u.version); });
  }
};

TEST_F(Refusals, EachRefusalLeavesTheStateAsTheNextCallNeedsIt) {
  struct Case {
    std::string name;
    bool capturing;
    bool installing;
    bool pending;
    std::string error;
    std::string line;
    bool flag_after;
    bool pending_after;
  };
  // The rows fix the order of the checks: capture first, then the flag, then the pending update.
  // In the last row the flag must end up clear, or the next call would be told that an install is
  // in progress when none is.
  const std::vector<Case> cases = {
      {"capture", true, false, true, "cannot install update while a capture is in progress",
       "Refusing to install update: capture in progress", false, true},
      {"capture beats a running install", true, true, true,
       "cannot install update while a capture is in progress",
       "Refusing to install update: capture in progress", true, true},
      {"install running", false, true, true, "install already in progress",
       "Install already in progress, ignoring duplicate request", true, true},
      {"nothing pending", false, false, false, "there is no pending update", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share log lines, so a line left from an earlier case could satisfy a later check.
    logs.clear();
    // The lock is a temporary that ends with this statement, so it is no longer held when
    // install() runs.
    capture.lock()->is_running = c.capturing;
    flag.installing = c.installing;
    pending.replace(c.pending ? std::optional<Update>(update_of("0.106.0")) : std::nullopt);
    auto refused = install();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.error);
    EXPECT_EQ(flag.installing.load(), c.flag_after);
    // A refusal must not use up the pending update, so the user can try again once the capture or
    // the other install is over.
    EXPECT_EQ(pending.holds(), c.pending_after);
    // This line is logged ahead of the checks, so it appears for refused calls too.
    EXPECT_TRUE(logs.contains("Starting update installation...", Level::Info));
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.line, Level::Warn));
    }
    EXPECT_FALSE(logs.contains("Update installation started in background"));
  }
  EXPECT_TRUE(started.empty());
}

// Fifty rounds give the two threads many chances to interleave differently. The test rests on the
// flag being claimed in one atomic step: if it were read and then set separately, both callers
// could see it clear.
TEST_F(Refusals, OfTwoCallsAtOnceOneStartsAndTheOtherIsTurnedAway) {
  for (int round = 0; round < 50; ++round) {
    // The previous round ends with the flag set and the update taken, so both must be put back.
    flag.installing = false;
    pending.replace(update_of("0.106.0"));
    started.clear();
    std::atomic<int> go{0};
    std::vector<std::string> errors(2);
    std::vector<std::thread> callers;
    std::mutex mutex;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] {
        // Each thread reports in and then spins until the other has arrived, so the two calls
        // start as close together as possible.
        ++go;
        while (go < 2) std::this_thread::yield();
        auto r = install_update(pending, flag, capture, [&](Update u) {
          // The callback can run on either thread, so the shared vector needs the lock.
          std::lock_guard lock(mutex);
          started.push_back(u.version);
        });
        // Needs no lock: the vector already has its full size and each thread writes only its own
        // slot.
        if (!r) errors[static_cast<std::size_t>(i)] = r.error().message();
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_EQ(started.size(), 1u);
    // Either thread may win. Sorting puts the winner's empty string first.
    std::sort(errors.begin(), errors.end());
    // The loser must hear about the running install and not that nothing is pending, which holds
    // only if the flag is claimed before the update is taken.
    EXPECT_EQ(errors, (std::vector<std::string>{"", "install already in progress"}));
    // The flag stays set after a successful start, because clearing it is the job of the
    // background task.
    EXPECT_TRUE(flag.installing);
    EXPECT_FALSE(pending.holds());
  }
}

// The task on one thread and a virtual clock.
struct Task : ::testing::Test {
  fakes::LogCapture logs{Level::Info};
  boost::asio::io_context io;
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<UpdateInstallFlag> flag = std::make_shared<UpdateInstallFlag>();
  std::vector<std::string> sent;
  std::vector<std::string> reported;  // failure payloads and restarts, with the flag seen then
  bool done = false;

  Task() {
    // Ties the clock to the io_context, so work woken by advance() has run by the time it returns.
    // The tests check results right after advance() without polling again.
    clock->settle_with(io);
    // install_update hands over with the flag already set, so the task starts in that state and
    // has to clear it.
    flag->installing = true;
  }
  // The sinks note the flag at the moment they are called. A report made too early reads "flag
  // set: restart" instead of "restart", so comparing the plain strings also checks the order.
  InstallSinks sinks() {
    return {[this](const DownloadEvent& e) { sent.push_back(e.to_json().dump()); },
            [this](std::string payload) {
              reported.push_back((flag->installing ? "flag set: " : "") + payload);
            },
            [this] { reported.push_back(flag->installing ? "flag set: restart" : "restart"); }};
  }
  // poll() runs whatever is ready and does not block. A task that never waits is therefore done
  // when this returns, while one that waits on the virtual clock leaves done false until the test
  // advances the time.
  void start(bool restart_after) {
    auto task = install_update_in_background(update_of("0.106.0"), updater, sinks(), flag,
                                             restart_after, clock);
    boost::asio::co_spawn(io, std::move(task), [this](std::exception_ptr) { done = true; });
    io.poll();
  }
};

TEST_F(Task, ProgressMessagesKeepTheirFormAndOrder) {
  updater->install = [](const Update&,
                        DownloadProgress p) -> boost::asio::awaitable<InstallResult> {
    // The first chunk produces two messages, started with the total of 250 and then progress with
    // 100. Later chunks produce progress only.
    p.on_chunk(100, 250);
    p.on_chunk(150, 250);
    p.on_finish();
    co_return InstallResult{};
  };
  start(false);
  EXPECT_TRUE(done);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"event":"started","data":{"contentLength":250}})",
                                            R"({"event":"progress","data":{"chunkLength":100}})",
                                            R"({"event":"progress","data":{"chunkLength":150}})",
                                            R"({"event":"finished"})"}));
  EXPECT_TRUE(logs.contains("Update download started, content length: Some(250)"));
  EXPECT_TRUE(logs.contains("✅ Update installed successfully"));
  // Without a requested restart, success reaches neither the failure sink nor the restart sink.
  EXPECT_TRUE(reported.empty());
  EXPECT_FALSE(flag->installing);
  // An unknown length is written as null and the key is kept.
  EXPECT_EQ(DownloadEvent({DownloadEvent::Kind::Started, std::nullopt, 0}).to_json().dump(),
            R"({"event":"started","data":{"contentLength":null}})");
}

TEST_F(Task, SuccessRestartsOnlyWhenAskedAndAfterTheFlagIsClear) {
  // The updater's default install succeeds without any progress, so the restart is the only thing
  // to report.
  start(true);
  EXPECT_TRUE(done);
  EXPECT_EQ(reported, (std::vector<std::string>{"restart"}));
  EXPECT_TRUE(logs.contains("Restarting app after update installation..."));
}

TEST_F(Task, AFailureIsReportedWithItsRenderingAfterTheFlagIsClear) {
  updater->install = [](const Update&,
                        DownloadProgress p) -> boost::asio::awaitable<InstallResult> {
    // The download is finished before the signature fails, so a finished message does not mean
    // that the update was installed.
    p.on_finish();
    auto error =
        UpdaterError::of(UpdaterError::Kind::Signature, "The signature verification failed");
    error.signature = MinisignError{MinisignError::Kind::Verification, error.detail};
    co_return Err(error);
  };
  // A restart is requested, yet the failure payload must be the only report.
  start(true);
  EXPECT_TRUE(done);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"event":"finished"})"}));
  EXPECT_EQ(reported,
            (std::vector<std::string>{R"(Minisign("The signature verification failed"))"}));
  EXPECT_TRUE(logs.contains(
      R"(❌ Update installation failed: Minisign("The signature verification failed"))",
      Level::Error));
}

TEST_F(Task, TheDeadlineEndsAHungDownloadAfterItsMessages) {
  auto hang_clock = clock;
  // The coroutine reads hang_clock through the lambda object, which is stored in updater->install,
  // so that function must not be replaced before the coroutine has run up to its sleep.
  updater->install = [hang_clock](const Update&,
                                  DownloadProgress p) -> boost::asio::awaitable<InstallResult> {
    p.on_chunk(10, std::nullopt);
    co_await hang_clock->sleep(std::chrono::hours(1));
    p.on_finish();
    co_return InstallResult{};
  };
  start(false);
  EXPECT_FALSE(done);
  // 299 s leaves the task running and one more second ends it, so the limit takes effect at
  // exactly 300 s.
  clock->advance(299s);
  EXPECT_FALSE(done);
  EXPECT_TRUE(flag->installing);
  clock->advance(1s);
  EXPECT_TRUE(done);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"event":"started","data":{"contentLength":null}})",
                                            R"({"event":"progress","data":{"chunkLength":10}})"}));
  EXPECT_EQ(reported, (std::vector<std::string>{"Update timed out after 5 minutes"}));
  EXPECT_TRUE(logs.contains("❌ Update installation timed out after 5 minutes", Level::Error));
  // The abandoned work never finishes later.
  clock->advance(2h);
  EXPECT_EQ(sent.size(), 2u);
}

TEST(TriggerUpdate, NothingNewerAnswersFalseAndACaptureRefusesTheInstall) {
  fakes::LogCapture logs{Level::Info};
  boost::asio::io_context io;
  FakeUpdater updater;
  records::CaptureState capture;
  UpdateInstallFlag flag;
  runtime::VirtualClock clock;
  clock.settle_with(io);
  int restarts = 0;
  std::optional<Result<std::optional<bool>, AppUpdateError>> out;
  // Stores the result in out, so an empty out means that the coroutine has not finished.
  auto keep = [&]() -> boost::asio::awaitable<void> {
    auto task = trigger_update(updater, capture, flag, clock, [&] { ++restarts; });
    out = co_await std::move(task);
  };
  auto run = [&] {
    out.reset();
    boost::asio::co_spawn(io, keep(), boost::asio::detached);
    // An io_context that has run out of work counts as stopped, and poll() would return at once
    // without this call.
    io.restart();
    io.poll();
    // Requires the task to finish within that single poll, so no script used here may wait on the
    // clock.
    return *out;
  };
  // Each run consumes one scripted answer, so it has to be queued before run() is called.
  updater.answer(std::optional<Update>());
  auto none = run();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::optional<bool>(false));
  EXPECT_TRUE(logs.contains("No updates available"));

  capture.lock()->is_running = true;
  updater.answer(std::optional<Update>(update_of("0.106.0")));
  auto refused = run();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot install update while a capture is in progress");
  // The check did find an update, but the capture stopped the process before the download.
  EXPECT_EQ(updater.installs, 0);

  capture.lock()->is_running = false;
  updater.answer(std::optional<Update>(update_of("0.106.0")));
  updater.install = [](const Update&, DownloadProgress) -> boost::asio::awaitable<InstallResult> {
    co_return Err(UpdaterError::of(UpdaterError::Kind::Network,
                                   "Download request failed with status: 404 Not Found"));
  };
  auto failed = run();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "`Download request failed with status: 404 Not Found`");
  // The fake starts with a stall of -1 s, so this value can only come from the call made by
  // trigger_update.
  EXPECT_EQ(updater.last_stall, kTriggerStallLimit);

  updater.answer(std::optional<Update>(update_of("0.106.0")));
  updater.install = [](const Update&, DownloadProgress) -> boost::asio::awaitable<InstallResult> {
    co_return InstallResult{};
  };
  // This run also shows that the failure before it released the flag, since otherwise it would be
  // refused.
  auto installed = run();
  ASSERT_TRUE(installed.ok());
  // Success carries no value, which sets it apart from the false that means nothing newer was
  // found.
  EXPECT_FALSE(installed->has_value());
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(logs.contains("Update installed, restarting app..."));
  EXPECT_FALSE(flag.installing);
}

// trigger_update downloads under install_update's flag and within the same overall deadline: a
// second download is refused while one runs, and a hung one ends after 300 s with the flag clear.
TEST(TriggerUpdate, SharesTheInstallFlagAndEndsAtTheDeadline) {
  fakes::LogCapture logs{Level::Info};
  boost::asio::io_context io;
  auto clock = std::make_shared<runtime::VirtualClock>();
  clock->settle_with(io);
  FakeUpdater updater;
  records::CaptureState capture;
  UpdateInstallFlag flag;
  PendingUpdate pending;
  int restarts = 0;
  std::optional<Result<std::optional<bool>, AppUpdateError>> out;
  // Outlives every run: the coroutine reads its captures through it.
  auto keep = [&]() -> boost::asio::awaitable<void> {
    auto task = trigger_update(updater, capture, flag, *clock, [&] { ++restarts; });
    out = co_await std::move(task);
  };
  // Unlike run() in the test above, this does not read out, because the hung download leaves it
  // empty.
  auto trigger = [&] {
    out.reset();
    boost::asio::co_spawn(io, keep(), boost::asio::detached);
    io.restart();
    io.poll();
  };

  // An install in progress turns the trigger away before it downloads.
  flag.installing = true;
  updater.answer(std::optional<Update>(update_of("0.106.0")));
  trigger();
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().message(), "install already in progress");
  EXPECT_EQ(updater.installs, 0);
  EXPECT_TRUE(flag.installing);  // still the install's
  flag.installing = false;

  // A hung download holds the flag, so install_update is refused, until the deadline.
  auto hang = clock;
  updater.answer(std::optional<Update>(update_of("0.106.0")));
  updater.install = [hang](const Update&,
                           DownloadProgress) -> boost::asio::awaitable<InstallResult> {
    co_await hang->sleep(std::chrono::hours(1));
    co_return InstallResult{};
  };
  trigger();
  EXPECT_FALSE(out);
  EXPECT_TRUE(flag.installing);
  // With an update pending and no capture running, the flag is the only reason left to refuse.
  pending.replace(update_of("0.106.0"));
  auto refused = install_update(pending, flag, capture, [](Update) { FAIL(); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "install already in progress");
  clock->advance(299s);
  EXPECT_FALSE(out);
  clock->advance(1s);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().message(), "Update timed out after 5 minutes");
  EXPECT_FALSE(flag.installing);
  EXPECT_EQ(restarts, 0);
  // Moves past the end of the one hour sleep: a download that was still alive would succeed now
  // and ask for a restart.
  clock->advance(2h);
  EXPECT_EQ(restarts, 0);
}

}  // namespace
}  // namespace desktop::app_updates
