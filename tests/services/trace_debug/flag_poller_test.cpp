// The trace-flag poll: its schedule, the level switch both ways, a configured TRACE, the empty
// slot, a hung fetch ended by the limit on a virtual clock, and a failed fetch.
#include "services/trace_debug/flag_poller.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/log_capture.h"
#include "services/cloud_logging/api_batch_logger.h"
#include "runtime/clock.h"
#include "fakes/fake_api_client.h"

namespace desktop::services::trace_debug {
namespace {

using namespace std::chrono_literals;
using log::Level;

constexpr std::string_view kPoller = "desktop_lib::services::trace_debug::flag_poller";

// Sets the two level values for a test and puts them back.
struct Levels {
  explicit Levels(Level configured) {
    // exchange() sets the new value and hands back the old one in a single step.
    saved_configured = log::CONFIGURED_LOG_LEVEL.exchange(static_cast<std::uint8_t>(configured));
    saved_effective = log::EFFECTIVE_LOG_LEVEL.exchange(static_cast<std::uint8_t>(configured));
  }
  ~Levels() {
    log::CONFIGURED_LOG_LEVEL.store(saved_configured);
    log::EFFECTIVE_LOG_LEVEL.store(saved_effective);
  }
  std::uint8_t saved_configured, saved_effective;
};

Level effective() {
  return log::read_level(log::EFFECTIVE_LOG_LEVEL);
}

// The first minute is (minute + 2) % 15 and the others follow at steps of 15, so the list stays in
// rising order across the hour: 50 gives 52 % 15 = 7, hence 7,22,37,52, and 58 gives 60 % 15 = 0.
TEST(TracePollSchedule, FourQuarterHoursTwoMinutesAfterTheBase) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "0 2,17,32,47 * * * * *"},  {7, "0 9,24,39,54 * * * * *"},
      {13, "0 0,15,30,45 * * * * *"}, {45, "0 2,17,32,47 * * * * *"},
      {50, "0 7,22,37,52 * * * * *"}, {57, "0 14,29,44,59 * * * * *"},
      {58, "0 0,15,30,45 * * * * *"}, {59, "0 1,16,31,46 * * * * *"},
  };
  for (const auto& [minute, text] : cases) EXPECT_EQ(trace_poll_schedule(minute), text) << minute;
}

TEST(ApplyTraceFlag, RaisesAndRestoresOnceEachWay) {
  Levels levels(Level::Info);
  fakes::LogCapture logs;
  apply_trace_flag(true);
  EXPECT_EQ(effective(), Level::Trace);
  // Repeating a value must log nothing; the total of two entries at the end also rules out lines
  // with other wording.
  apply_trace_flag(true);
  EXPECT_EQ(logs.count("🔍 Remote trace debugging ENABLED (feature flag)", Level::Info), 1u);
  apply_trace_flag(false);
  EXPECT_EQ(effective(), Level::Info);
  apply_trace_flag(false);
  EXPECT_EQ(logs.count("🔍 Remote trace debugging disabled - restoring log level INFO", Level::Info),
            1u);
  EXPECT_EQ(logs.entries().size(), 2u);
}

TEST(ApplyTraceFlag, AConfiguredTraceIsNeverTouched) {
  Levels levels(Level::Trace);
  fakes::LogCapture logs;
  apply_trace_flag(false);
  EXPECT_EQ(effective(), Level::Trace);
  apply_trace_flag(true);
  EXPECT_EQ(effective(), Level::Trace);
  EXPECT_TRUE(logs.entries().empty());
}

// Runs the poll coroutine on a local io_context and a virtual clock, so time passes when a test
// advances it. The slot starts without a client; a test that needs a fetch calls sign_in() and
// scripts the answer before start().
struct Poll : ::testing::Test {
  Levels levels{Level::Info};
  fakes::LogCapture logs;
  boost::asio::io_context io;
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<services::cloud_logging::ApiClientSlot> slot =
      std::make_shared<services::cloud_logging::ApiClientSlot>();
  std::shared_ptr<testing::FakeApiClient> client = std::make_shared<testing::FakeApiClient>(clock);
  bool done = false;

  // With the clock tied to io, advance() also runs the handlers that come due, so the tests need
  // no further io.poll() after it.
  Poll() { clock->settle_with(io); }
  void start() {
    // Cleared so that a second start() cannot pass on the completion of the first. The handler
    // ignores the exception, so done means ended, not succeeded.
    done = false;
    boost::asio::co_spawn(io, poll_trace_debug_flag(slot, clock),
                          [this](std::exception_ptr) { done = true; });
    // An io_context that ran out of work stays stopped, and poll() would return at once without
    // this. poll() does not block, so a fetch waiting on the clock leaves done false.
    io.restart();
    io.poll();
  }
  void sign_in() {
    // The guard is released on return, before start() runs the poll that needs the slot.
    auto guard = slot->mutex.try_lock();
    ASSERT_TRUE(guard);
    slot->client = client;
  }
};

TEST_F(Poll, AnEmptySlotSkipsUnderTheSchedulersTarget) {
  start();
  EXPECT_TRUE(done);
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "trace_debug: API client not signed in yet; skipping poll");
  EXPECT_EQ(entries[0].target, "desktop_lib::background_scheduler");
  EXPECT_EQ(entries[0].level, Level::Info);
}

TEST_F(Poll, FlagValuesDecideTheLevel) {
  sign_in();
  log::EFFECTIVE_LOG_LEVEL = static_cast<std::uint8_t>(Level::Debug);  // to see the debug line
  log::CONFIGURED_LOG_LEVEL = static_cast<std::uint8_t>(Level::Debug);
  // An empty line means that the log is not checked for that case.
  struct Case {
    std::map<std::string, std::int32_t> flags;
    Level level;
    std::string line;
  };
  // The level carries over from case to case: Trace, Debug, Trace, Debug, so each case has to
  // switch it. The value 1 turns tracing on; 2 or a missing flag turns it off.
  const std::vector<Case> cases = {
      {{{"app_trace_log_upload_enabled", 1}},
       Level::Trace,
       "trace_debug: feature flags fetched, app_trace_log_upload_enabled=true"},
      {{{"app_trace_log_upload_enabled", 2}},
       Level::Debug,
       "trace_debug: feature flags fetched, app_trace_log_upload_enabled=false"},
      {{{"app_trace_log_upload_enabled", 1}, {"other", 0}}, Level::Trace, ""},
      {{{"other", 1}},
       Level::Debug,
       "trace_debug: feature flags fetched, app_trace_log_upload_enabled=false"},
  };
  for (const auto& c : cases) {
    // The second and fourth cases expect the same text, so an old entry would satisfy the later
    // one.
    logs.clear();
    client->feature_flags.script(api_client::FeatureFlagsResponse{c.flags});
    start();
    EXPECT_TRUE(done);
    EXPECT_EQ(effective(), c.level);
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.line, Level::Debug)) << c.line;
    }
  }
}

TEST_F(Poll, AHungFetchEndsAfterTenSecondsAndAFailureKeepsTheLevel) {
  sign_in();
  // Raised above the configured Info first, so that a timeout or failure treated as a disabled
  // flag would show as a drop to Info.
  apply_trace_flag(true);
  logs.clear();
  client->feature_flags.script({testing::FakeApiClient::not_scripted(), std::chrono::hours(1)});
  start();
  // 9999 ms leaves the fetch pending and 1 ms more reaches the 10 s limit exactly, long before the
  // scripted answer at one hour.
  clock->advance(9999ms);
  EXPECT_FALSE(done);
  clock->advance(1ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(logs.contains(
      "trace_debug: feature flag fetch timed out after 10s, retrying next tick", Level::Info));
  EXPECT_EQ(effective(), Level::Trace);
  // The slot is free for its other users.
  EXPECT_TRUE(slot->mutex.try_lock().has_value());

  client->feature_flags.script(Err(api_client::ApiError{"Service error: 503", 503}));
  start();
  EXPECT_TRUE(done);
  EXPECT_TRUE(
      logs.contains("trace_debug: feature flag fetch failed, retrying next tick: Service "
                    "error: 503",
                    Level::Info));
  EXPECT_EQ(effective(), Level::Trace);
}

}  // namespace
}  // namespace desktop::services::trace_debug
