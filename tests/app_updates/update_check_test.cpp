// The check flow with a scripted updater: the capture guard, the look-up of the pending slot,
// what each outcome stores, publishes and logs, overlapping runs, and the failure lines.
#include "app_updates/app_updates.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_updates/fake_updater.h"
#include "audio/capture_controller.h"
#include "background_scheduler/background_scheduler.h"
#include "fakes/log_capture.h"
#include "runtime/clock.h"
#include "fakes/coroutine_runner.h"
#include "services/event_bus/event_bus.h"

using desktop::records::UpdateMetadata;

namespace desktop::app_updates {
namespace {

using namespace std::chrono_literals;
using log::Level;
using records::AppEvent;
using records::UpdateAvailable;
using test::FakeUpdater;
using test::update_of;

// Runs the update check as a coroutine against a scripted updater and looks at what it leaves
// behind: the pending slot, the events given to the bus and the log lines written under this
// target. The fixture owns these objects through shared pointers and passes the same ones to the
// flow, so a test can set them up before a run and read them afterwards. Most tests script an
// answer, call run(), which returns once the flow has ended, and then compare. The overlap and
// start-up tests spawn the flow instead and steer it while it is under way. Two closing tests call
// the failure logging and the date functions directly.
constexpr std::string_view kFlow = "desktop_lib::app_updates";

// The runner hands back values; a task of the flow yields none.
boost::asio::awaitable<bool> to_end(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// Waits for a condition that the runner brings about while the test goes on. After ten seconds it
// gives false, so a flow that never gets there fails the test and does not hang it.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Keeps the events in the order they came, whether or not it claims a subscriber. The mutex is
// there because a spawned flow can publish while the test thread reads.
class RecordingBus final : public services::event_bus::EventBus {
 public:
  bool publish(AppEvent event) override {
    std::lock_guard lock(mutex_);
    published_.push_back(std::move(event));
    return has_subscriber;
  }
  std::unique_ptr<services::event_bus::EventSubscription> subscribe() override { return nullptr; }
  // Returns a copy made under the lock, so the caller can go through it while further events
  // arrive.
  std::vector<AppEvent> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // Only the answer of publish() depends on this. It is read without regard to who writes it, so
  // set it before a flow starts.
  bool has_subscriber = true;

 private:
  mutable std::mutex mutex_;
  std::vector<AppEvent> published_;
};

struct UpdateCheck : ::testing::Test {
  fakes::LogCapture logs{Level::Debug};
  desktop::test::CoroutineRunner runner;
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<records::CaptureState> capture = std::make_shared<records::CaptureState>();

  // The look-up captures a copy of the pointer and not the fixture. Inputs from separate calls
  // still share one slot, one bus and one capture state, which the overlap test relies on.
  UpdateCheckInputs inputs() {
    return {updater, [p = pending] { return p; }, bus, capture};
  }
  void run() { runner.run(to_end(check_for_updates_with_tray(inputs()))); }
  // Leaves out lines of other targets, so that tests can compare the whole list and its order.
  std::vector<std::pair<Level, std::string>> flow_lines() const {
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& e : logs.entries())
      if (e.target == kFlow) out.emplace_back(e.level, e.message);
    return out;
  }
};

TEST_F(UpdateCheck, ARunningCaptureSkipsTheCheckAndTouchesNothing) {
  // The guard that lock() returns is a temporary and is gone at the end of this statement. Held
  // any longer, it would stand in the way of the flow's own look at the capture state.
  capture->lock()->is_running = true;
  pending->replace(update_of("0.106.0"));
  run();
  EXPECT_EQ(updater->calls, 0);
  EXPECT_TRUE(bus->published().empty());
  EXPECT_EQ(pending->held_version(), "0.106.0");
  EXPECT_EQ(flow_lines(), (std::vector<std::pair<Level, std::string>>{
                              {Level::Debug, "Running update check with tray/menu update"},
                              {Level::Info, "Skipping update check: capture in progress"}}));
}

TEST_F(UpdateCheck, WithoutThePendingSlotNothingIsChecked) {
  auto in = inputs();
  // A look-up that finds nothing must end the run with an error line, before the updater is asked.
  in.find_pending = [] { return std::shared_ptr<PendingUpdate>(); };
  runner.run(to_end(check_for_updates_with_tray(in)));
  EXPECT_EQ(updater->calls, 0);
  EXPECT_TRUE(bus->published().empty());
  EXPECT_TRUE(logs.contains("PendingUpdate state not found", Level::Error));
}

// What each outcome leaves in the slot (which held an earlier update), publishes and logs.
TEST_F(UpdateCheck, EachOutcomeStoresPublishesAndLogs) {
  struct Case {
    std::string name;
    CheckResult result;
    std::optional<std::string> held;  // the slot's version afterwards
    // Two levels: an empty outer value means that no event is published, a filled outer value with
    // an empty inner one means an event saying there is no update. A failure gives the first, a
    // check that finds nothing the second.
    std::optional<std::optional<UpdateMetadata>> published;
    std::vector<std::pair<Level, std::string>> lines;  // after the first two
  };
  auto found = update_of("0.106.0");
  found.body = "Notes";
  const std::vector<Case> cases = {
      {"found",
       std::optional<Update>(found),
       "0.106.0",
       std::optional<UpdateMetadata>(UpdateMetadata{"0.106.0", "0.105.0", std::nullopt, "Notes"}),
       {{Level::Info,
         R"(Update available: Some(UpdateMetadata { version: "0.106.0", current_version: )"
         R"("0.105.0", date: None, body: Some("Notes") }))"},
        {Level::Info, "Update available: 0.105.0 -> 0.106.0"},
        {Level::Debug, "📡 Published UpdateAvailable event to EventBus"}}},
      {"none",
       std::optional<Update>(),
       std::nullopt,
       std::optional<UpdateMetadata>(),
       {{Level::Info, "No updates available"},
        {Level::Debug, "📡 Published UpdateAvailable(None) event to EventBus"}}},
      {"failure",
       Err(UpdaterError::of(UpdaterError::Kind::NoRelease)),
       "0.100.0",
       std::nullopt,
       {{Level::Error, "Update check failed: Updater(NoRelease)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // The old version tells the outcomes apart: it is replaced by 0.106.0 when an update is found,
    // cleared when there is none, and still 0.100.0 after a failure.
    pending->replace(update_of("0.100.0"));
    // The bus is not emptied between cases, so events are counted from here.
    auto before = bus->published().size();
    updater->answer(c.result);
    run();
    EXPECT_EQ(pending->held_version(), c.held);
    auto events = bus->published();
    if (c.published) {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back(), AppEvent(UpdateAvailable{*c.published}));
    } else {
      EXPECT_EQ(events.size(), before);
    }
    auto lines = flow_lines();
    // Guards the index and the iterator arithmetic below, which would run past the end of a
    // shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], (std::pair<Level, std::string>{Level::Info, "Checking for updates..."}));
    EXPECT_EQ(std::vector(lines.begin() + 2, lines.end()), c.lines);
  }
}

TEST_F(UpdateCheck, PublishedLinesAreWrittenWithoutASubscriber) {
  // publish() now returns false, and the flow must write its "Published" lines all the same.
  bus->has_subscriber = false;
  updater->answer(std::optional<Update>(update_of("0.106.0")));
  run();
  updater->answer(std::optional<Update>());
  run();
  EXPECT_TRUE(logs.contains("📡 Published UpdateAvailable event to EventBus", Level::Debug));
  EXPECT_TRUE(logs.contains("📡 Published UpdateAvailable(None) event to EventBus", Level::Debug));
  EXPECT_EQ(bus->published().size(), 2u);
}

TEST_F(UpdateCheck, OverlappingRunsEachPublishAndTheLastToEndDecides) {
  auto first = updater->hold();
  auto second = updater->hold();
  // Holds are handed out in call order: the second run starts once the first has its own.
  auto a = runner.spawn(to_end(check_for_updates_with_tray(inputs())));
  ASSERT_TRUE(eventually([&] { return updater->calls == 1; }));
  auto b = runner.spawn(to_end(check_for_updates_with_tray(inputs())));
  ASSERT_TRUE(eventually([&] { return updater->calls == 2; }));
  // The runs end in the reverse of their starting order. The second fills the slot with 0.107.0,
  // then the first finds nothing and clears it, so the older run has the last word.
  second.send(std::optional<Update>(update_of("0.107.0")));
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending->held_version(), "0.107.0");
  first.send(std::optional<Update>());
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pending->holds());
  auto events = bus->published();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], AppEvent(UpdateAvailable{std::nullopt}));
}

TEST_F(UpdateCheck, TheScheduledRunAndTheStartUpRunAreTheSameFlow) {
  updater->answer(std::optional<Update>());
  runner.run(to_end(background_scheduler::run_scheduled_update_check(inputs())));
  EXPECT_TRUE(logs.contains("Running scheduled update check", Level::Debug));
  EXPECT_EQ(updater->calls, 1);

  runtime::VirtualClock clock;
  // The clock lives on the stack, so the shared pointer gets a deleter that does nothing. The wait
  // on the future below sees the flow finished before the clock goes out of scope.
  auto clock_ptr = std::shared_ptr<runtime::Clock>(&clock, [](runtime::Clock*) {});
  auto started = runner.spawn(to_end(startup_update_check(clock_ptr, inputs())));
  // Time may move only once the flow is asleep. An earlier advance would be over before the sleep
  // began, and the sleep would then count from the later time.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // Fixes the start-up delay at exactly five seconds: at 4999 ms the count is still the 1 left by
  // the scheduled run, and one more millisecond makes it 2.
  clock.advance(4999ms);
  EXPECT_EQ(updater->calls, 1);
  clock.advance(1ms);
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(updater->calls, 2);
}

TEST(UpdateCheckFailure, EachKindGetsItsLevelAndLine) {
  // Builds a request failure with the two flags given. Either flag alone is enough to bring the
  // line down to debug level; with neither it is an error.
  auto http = [](bool timed_out, bool connect) {
    HttpError e;
    e.url = "https://api.example.test/u";
    e.cause = "boom\r\nnext";
    e.timed_out = timed_out;
    e.connect_failed = connect;
    return UpdaterError::of_http(e);
  };
  struct Case {
    UpdaterError error;
    Level level;
    std::string line;
  };
  const std::vector<Case> cases = {
      {http(true, false), Level::Debug,
       // The log itself writes line breaks escaped.
       R"(Update check skipped (network unavailable): request to https://api.example.test/u )"
       R"(failed: boom\r\nnext)"},
      {http(false, true), Level::Debug,
       // The log itself writes line breaks escaped.
       R"(Update check skipped (network unavailable): request to https://api.example.test/u )"
       R"(failed: boom\r\nnext)"},
      {http(false, false), Level::Error,
       R"(Update check failed (request error): HttpError { kind: Request, url: )"
       R"("https://api.example.test/u", cause: "boom\r\nnext" })"},
      {UpdaterError::of(UpdaterError::Kind::Network, "offline"), Level::Debug,
       "Update check skipped (network error): offline"},
      {UpdaterError::of(UpdaterError::Kind::Manifest, "missing field `version`\x1b[2J"),
       Level::Error,
       R"(Update check failed: Updater(Manifest("missing field `version`\u{1b}[2J")))"},
      {[] {
         auto e = UpdaterError::of(UpdaterError::Kind::PlatformEntry);
         e.keys = {"windows-x86_64-nsis", "windows-x86_64"};
         return e;
       }(),
       Level::Error,
       R"(Update check failed: Updater(PlatformEntry(["windows-x86_64-nsis", "windows-x86_64"])))"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that exactly one entry is expected.
    fakes::LogCapture logs{Level::Debug};
    log_check_failure(AppUpdateError::of(c.error));
    auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].level, c.level) << c.line;
    EXPECT_EQ(entries[0].message, c.line);
  }
}

TEST(UpdateDateText, OffsetAsWrittenAndTheShortestFraction) {
  struct Case {
    std::string input;
    std::string text;
  };
  // Hours lose their leading zero, and fractions lose trailing zeros but keep one digit: .250
  // gives .25 and a missing fraction gives .0. Digits past the ninth are dropped, so a 1 in the
  // tenth place also gives .0. Lower-case "t" and "z" are accepted.
  const std::vector<Case> cases = {
      {"2025-03-04T09:05:00Z", "2025-03-04 9:05:00.0 +00:00:00"},
      {"2025-03-04T21:30:15.250+02:00", "2025-03-04 21:30:15.25 +02:00:00"},
      {"2025-01-15t14:05:07.123456789-05:30", "2025-01-15 14:05:07.123456789 -05:30:00"},
      {"0999-12-31T00:00:00.0000000001z", "0999-12-31 0:00:00.0 +00:00:00"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29 23:59:59.0 +00:00:00"},
  };
  for (const auto& c : cases) {
    auto date = parse_rfc3339(c.input);
    ASSERT_TRUE(date.ok()) << c.input;
    EXPECT_EQ(date_text(*date), c.text);
  }
  // In order: a 29 February outside a leap year, a space for the "T" with no offset, hour 24, no
  // seconds, a point without digits, an offset without its colon, and a trailing space.
  for (const char* bad :
       {"2025-02-29T00:00:00Z", "2025-03-04 09:05:00", "2025-03-04T24:00:00Z", "2025-03-04T09:05Z",
        "2025-03-04T09:05:00.Z", "2025-03-04T09:05:00+0200", "2025-03-04T09:05:00Z "})
    EXPECT_FALSE(parse_rfc3339(bad).ok()) << bad;
}

}  // namespace
}  // namespace desktop::app_updates
