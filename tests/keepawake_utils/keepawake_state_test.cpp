// The keep-awake state over a fake facility: one assertion at a time, the log line's marker and
// mode, and what a refused request leaves behind.
#include "keepawake_utils/keepawake_state.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "platform/fake/fake_keep_awake.h"
#include "platform/fake/fake_platform.h"
#include "shell/app.h"

namespace desktop::keepawake_utils {
namespace {

using platform::KeepAwakeFlags;

struct KeepAwake : ::testing::Test {
  std::shared_ptr<platform::fake::FakeKeepAwake> facility =
      std::make_shared<platform::fake::FakeKeepAwake>();
  // Captures from Debug up because the skipped update in the last test is logged at that level.
  fakes::LogCapture logs{log::Level::Debug};

  std::shared_ptr<AssertionKeepAwakeState> make() {
    auto state = AssertionKeepAwakeState::create(facility);
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void; a
    // failed creation yields null.
    EXPECT_TRUE(state.ok());
    return state.ok() ? *state : nullptr;
  }
};

TEST_F(KeepAwake, EachUpdateReplacesTheHeldAssertionAndSaysHow) {
  auto state = make();
  struct Case {
    bool display, idle, sleep;
    std::string line;
  };
  // All cases run on one state, so a single held entry after each shows that the previous
  // assertion was let go. The last case still holds an entry, with all three flags false.
  for (const auto& c : std::vector<Case>{
           {true, true, true, "☀️ Keep-awake fully enabled for start capture"},
           {true, false, false, "☀️ Keep-awake partially enabled for start capture"},
           {false, false, false, "🌙 Keep-awake disabled for start capture"},
       }) {
    // Without this, a line from an earlier case could satisfy the check.
    logs.clear();
    ASSERT_TRUE(state->update(c.display, c.idle, c.sleep, "start capture").ok());
    EXPECT_EQ(facility->held(), (std::vector<KeepAwakeFlags>{{c.display, c.idle, c.sleep}}));
    EXPECT_TRUE(logs.contains(c.line, log::Level::Info)) << c.line;
  }
}

TEST_F(KeepAwake, ARefusedRequestHoldsNothingAndTheNextOneRebuilds) {
  auto state = make();
  // Must follow make(), because creation makes a request of its own and would use up the refusal.
  facility->refuse_next("no inhibitor");
  auto refused = state->update(true, true, true, "start capture");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to update keep-awake: system: no inhibitor");
  // The assertion held before the refused update is gone too; the old one is not kept as a
  // fallback.
  EXPECT_TRUE(facility->held().empty());

  // Nothing held and nothing asked: nothing to do.
  int requests = facility->requests();
  // The count is compared with the one taken just before, as creation and the refused update have
  // already made requests.
  ASSERT_TRUE(state->update(false, false, false, "stop capture").ok());
  EXPECT_EQ(facility->requests(), requests);

  // The refusal applied to one request only, so this one succeeds, and the warning shows that the
  // state noticed it held nothing.
  ASSERT_TRUE(state->update(false, true, false, "IPC command").ok());
  EXPECT_TRUE(
      logs.contains("Keep-awake assertion was missing (poisoned or failed to build "
                    "earlier); rebuilding for IPC command",
                    log::Level::Warn));
  EXPECT_EQ(facility->held(), (std::vector<KeepAwakeFlags>{{false, true, false}}));
}

// Calls create directly, since make() would record the expected failure as a test failure.
TEST_F(KeepAwake, CreationFailsWhenEvenTheIdleAssertionIsRefused) {
  facility->refuse_next("gone");
  EXPECT_FALSE(AssertionKeepAwakeState::create(facility).ok());
}

TEST_F(KeepAwake, TheUpdateThroughTheAppSkipsAMissingState) {
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  // Nothing is registered with the app yet: the update still reports success and leaves only a
  // Debug line, so callers need not check for the state first.
  ASSERT_TRUE(update_keepawake_from_state(app.states(), false, false, false, "app exit").ok());
  EXPECT_TRUE(logs.contains("Keep-awake state not registered; skipping update for app exit",
                            log::Level::Debug));
  std::shared_ptr<KeepAwakeState> state = make();
  app.manage(state);
  // The same call now finds the managed state, and its flags reach the facility.
  ASSERT_TRUE(update_keepawake_from_state(app.states(), true, false, false, "app exit").ok());
  EXPECT_EQ(facility->held(), (std::vector<KeepAwakeFlags>{{true, false, false}}));
}

}  // namespace
}  // namespace desktop::keepawake_utils
