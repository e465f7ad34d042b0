/*
 * Tests a store that holds at most one pending navigation payload, handed out once and only while
 * it is younger than sixty seconds. The age runs from set() on a virtual clock, so the tests reach
 * the limit without waiting. A take, an expiry, a later set or an ack with the same id removes the
 * payload.
 */
#include "services/navigation_intent/navigation_intent_store.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"

namespace desktop::services::navigation_intent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Store : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  NavigationIntentStore store{clock};
  // Captures from debug level up, since the ack message is logged at debug.
  fakes::LogCapture logs{log::Level::Debug};
  json payload = {
      {"url", "https://app.example.com/m/1"}, {"intentId", "nav-1-0"}, {"extra", {1, 2}}};
};

TEST_F(Store, TakeHandsOutThePayloadOnceExactlyAsStored) {
  store.set("nav-1-0", payload);
  clock->advance(12500ms);
  EXPECT_EQ(consume_pending_navigation(store), payload);
  EXPECT_TRUE(logs.contains("[NavIntent] Consumed pending navigation intent_id=nav-1-0 (age 12.5s)",
                            log::Level::Info));
  EXPECT_EQ(consume_pending_navigation(store), json(nullptr));
  // The one line is the hand-out: neither storing nor the second, empty take logs under this
  // prefix.
  EXPECT_EQ(logs.count("[NavIntent]"), 1u);
}

TEST_F(Store, IntentsExpireAtSixtyWholeSeconds) {
  store.set("a", payload);
  // The age counts in whole seconds: 59.999 s is still 59 and passes, while exactly 60 s is
  // already expired.
  clock->advance(59s + 999ms);
  EXPECT_TRUE(store.take().has_value());

  store.set("b", payload);
  clock->advance(60s);
  EXPECT_FALSE(store.take().has_value());
  EXPECT_TRUE(logs.contains("[NavIntent] Discarded expired navigation intent_id=b (age 60s)"));
  EXPECT_FALSE(store.take().has_value());  // the expired one is gone too
}

TEST_F(Store, LaterSetReplacesTheEarlierIntent) {
  store.set("first", json{{"n", 1}});
  store.set("second", json{{"n", 2}});
  EXPECT_EQ(store.take(), json({{"n", 2}}));
  EXPECT_FALSE(store.take().has_value());
}

TEST_F(Store, AckEmptiesOnlyForTheSameId) {
  store.set("nav-ABC", payload);
  // Ids match by exact case. The answer is null whether or not anything was removed, so the log
  // has to show the difference.
  EXPECT_EQ(ack_navigation_intent(store, "nav-abc"), json(nullptr));
  EXPECT_EQ(ack_navigation_intent(store, "other"), json(nullptr));
  EXPECT_FALSE(logs.contains("Acked"));
  store.ack("nav-ABC");
  EXPECT_TRUE(logs.contains("[NavIntent] Acked navigation intent_id=nav-ABC", log::Level::Debug));
  EXPECT_FALSE(store.take().has_value());
  store.ack("nav-ABC");  // empty slot: nothing
  EXPECT_EQ(logs.count("Acked"), 1u);
}

TEST(DebugDuration, PrintsTheUsualNotation) {
  EXPECT_EQ(debug_duration(12500ms), "12.5s");
  EXPECT_EQ(debug_duration(850ms), "850ms");
  EXPECT_EQ(debug_duration(60s), "60s");
  // The largest unit that gives at least one is used, and the fraction keeps its digits down to
  // the nanosecond without trailing zeros: 1500 µs prints as 1.5ms.
  EXPECT_EQ(debug_duration(1s + 1ns), "1.000000001s");
  EXPECT_EQ(debug_duration(1500us), "1.5ms");
  EXPECT_EQ(debug_duration(3us), "3µs");
  EXPECT_EQ(debug_duration(0ns), "0ns");
}

}  // namespace
}  // namespace desktop::services::navigation_intent
