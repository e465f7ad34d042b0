// The scheduler's set-up on a virtual clock: the four jobs in order with their lines and
// schedules, each add-failure case, and due runs started as tasks of their own.
#include "background_scheduler/background_scheduler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <set>

#include "audio/capture_controller.h"
#include "fakes/log_capture.h"
#include "fakes/time_zone.h"
#include "services/cloud_logging/api_batch_logger.h"
#include "runtime/clock.h"

namespace desktop::background_scheduler {
namespace {

using namespace std::chrono_literals;
using log::Level;

// Target of the scheduler's log lines, by which lines() filters.
constexpr std::string_view kTarget = "desktop_lib::background_scheduler";

// 2026-01-01 14:07:31 UTC.
const auto kSetUpAt = std::chrono::system_clock::from_time_t(1767276451);

// What the set-up asked of its scheduler, kept beyond the scheduler's life.
struct Asked {
  // Holds each expression offered, refused ones included, because add() records it before
  // deciding.
  std::vector<std::string> added;
  bool started = false;
};

// Notes what it is asked and runs nothing: a job passed to add() is discarded.
class RecordingScheduler final : public JobScheduler {
 public:
  // failing holds positions in the order of the add() calls, counted from 0, so {1} refuses the
  // second job.
  RecordingScheduler(std::shared_ptr<Asked> asked, std::set<std::size_t> failing)
      : asked_(std::move(asked)), failing_(std::move(failing)) {}
  Result<std::size_t> add(std::string_view expression, CronScheduler::Job) override {
    // Read before the append, so it is the position of this call. It serves as the id of the job
    // and as the number in the error text.
    auto n = asked_->added.size();
    asked_->added.emplace_back(expression);
    if (failing_.count(n)) return Err("cannot add job " + std::to_string(n));
    return n;
  }
  void start() override { asked_->started = true; }

 private:
  std::shared_ptr<Asked> asked_;
  std::set<std::size_t> failing_;
};

// Fixes everything the set-up could take from its surroundings: zone, start time and log level.
// Debug is needed because the microphone line is logged at that level.
struct SetUp : ::testing::Test {
  fakes::ZoneScope utc{"UTC"};
  fakes::LogCapture logs{Level::Debug};
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(kSetUpAt);
  // Null until inputs() has been called, and replaced by each later call.
  std::shared_ptr<Asked> scheduler;

  // Makes a complete set of inputs with a fresh record, so a test that loops over cases sees only
  // what the latest set-up did.
  SchedulerInputs inputs(std::set<std::size_t> failing = {}) {
    SchedulerInputs in;
    in.capture_state = std::make_shared<records::CaptureState>();
    in.mic_state = std::make_shared<records::MicrophoneStateHolder>();
    in.api_client = std::make_shared<services::cloud_logging::ApiClientSlot>();
    in.clock = clock;
    // The task is destroyed without being started; these tests look at the set-up alone.
    in.spawn = [](boost::asio::awaitable<void>) {};
    scheduler = std::make_shared<Asked>();
    // Captures by value, so it can be called after inputs() has returned. The record is shared,
    // which keeps it readable once the scheduler is gone.
    in.make_scheduler = [asked = scheduler, failing]() -> std::unique_ptr<JobScheduler> {
      return std::make_unique<RecordingScheduler>(asked, failing);
    };
    return in;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
      if (e.target == kTarget) out.push_back(e.message);
    return out;
  }
};

TEST_F(SetUp, AddsTheFourJobsInOrderAndStartsAfterAll) {
  ASSERT_TRUE(init_background_scheduler(inputs()).ok());
  ASSERT_NE(scheduler, nullptr);
  EXPECT_EQ(scheduler->added, (std::vector<std::string>{"0 7 * * * * *", "0 9,24,39,54 * * * * *",
                                                        "*/30 * * * * * *", "*/10 * * * * * *"}));
  // Comparing the whole list fixes the order as well: the starting line comes after the lines of
  // all four jobs.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "Setting up automatic update checks: every hour at minute 7",
                "Setting up remote trace-debug flag polling: schedule '0 9,24,39,54 * * * * *'",
                "Setting up workflow-attention badge polling: schedule '*/30 * * * * * *'",
                "Setting up microphone detection: every 10 seconds",
                "Starting background scheduler", "Background scheduler initialized successfully"}));
  EXPECT_TRUE(logs.contains("Setting up microphone detection: every 10 seconds", Level::Debug));
}

TEST_F(SetUp, EachJobThatCannotBeAddedEndsOrWarnsAsItShould) {
  struct Case {
    std::size_t failing;
    bool ok;
    bool started;
    std::string line;
  };
  // Jobs 0 and 3 are required, so their failure ends the set-up with an error. Jobs 1 and 2 are
  // optional: each leaves a warning and the rest still starts.
  const std::vector<Case> cases = {
      {0, false, false, ""},
      {1, true, true,
       "Trace-debug flag polling not scheduled (cannot add job 1); continuing without it"},
      {2, true, true,
       "Workflow-attention badge polling not scheduled (cannot add job 2); continuing without it"},
      {3, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // The capture is shared by all cases, so an earlier case's lines would otherwise satisfy the
    // checks below.
    logs.clear();
    auto result = init_background_scheduler(inputs({c.failing}));
    EXPECT_EQ(result.ok(), c.ok);
    if (!c.ok) {
      // The scheduler's error reaches the caller unchanged.
      EXPECT_EQ(result.error(), "cannot add job " + std::to_string(c.failing));
    }
    // After a required job fails, nothing may be running. Job 3 is the last one, so its failure
    // still leaves four expressions recorded.
    EXPECT_EQ(scheduler->started, c.started);
    // The update check is the first job: nothing more is tried after it fails.
    EXPECT_EQ(scheduler->added.size(), c.failing == 0 ? 1u : 4u);
    EXPECT_EQ(logs.contains("Starting background scheduler"), c.started);
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.line, Level::Warn));
    }
  }
}

TEST(SetUpError, TheShellLogsTheDebugFormOfTheError) {
  // The cron parser's own text, as a failed add of the update-check job would give it.
  auto parsed = CronExpression::parse("0 60 * * * * *");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(debug_text_of_error(parsed.error()),
            "\"value 60 out of range 0-59 in the minutes field\"");
  // The debug form adds outer quotes, escapes the inner ones and turns the real newline into a
  // backslash and an n, so the error stays on one log line.
  EXPECT_EQ(debug_text_of_error("a \"quoted\" name\n"), R"("a \"quoted\" name\n")");
}

TEST_F(SetUp, EachDueRunIsATaskOfItsOwnAtItsTime) {
  boost::asio::io_context io;
  // Ties the clock to io, so the runs that advance() makes due have happened when it returns and
  // the checks need no polling of their own.
  clock->settle_with(io);
  std::vector<std::string> runs;
  CronScheduler cron(clock, [&](boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  });
  // The coroutine reads name through its closure and not from a copy of its own, so the job has to
  // stay alive while a run is going.
  auto job = [&runs](std::string name) {
    return [&runs, name]() -> boost::asio::awaitable<void> {
      runs.push_back(name);
      co_return;
    };
  };
  ASSERT_TRUE(cron.add("*/10 * * * * * *", job("ten")).ok());
  ASSERT_TRUE(cron.add("0 9 * * * * *", job("at nine")).ok());
  cron.start();
  // Lets the work begun by start() go as far as it can before the clock moves.
  io.poll();
  clock->advance(8s);  // 14:07:39
  EXPECT_TRUE(runs.empty());
  clock->advance(1s);  // 14:07:40
  EXPECT_EQ(runs, (std::vector<std::string>{"ten"}));
  clock->advance(80s);  // to 14:09:00, eight more tens and the one at nine
  // One run at 14:07:40, then eight from 14:07:50 to 14:09:00. Both jobs are due at that last
  // instant, so counts are compared and their order is left open.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "ten"), 9);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "at nine"), 1);
}

}  // namespace
}  // namespace desktop::background_scheduler
