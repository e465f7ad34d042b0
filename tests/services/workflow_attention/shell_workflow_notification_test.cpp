/*
 * Checks how window state, capture state and the toast switch decide whether the user is notified,
 * and how badges, events and toasts reach the shell and the operating system. A fake shell
 * supplies the window answers and logs which were asked, so the tests pin the order of the queries
 * as well as the result. Coroutines are run to completion by a runner before the fakes are
 * inspected.
 */
#include "services/workflow_attention/shell_workflow_notification.h"

#include <gtest/gtest.h>

#include "audio/capture_controller.h"
#include "fakes/coroutine_runner.h"
#include "services/workflow_attention/fake_attention_shell.h"

namespace desktop::services::workflow_attention {
namespace {

using Strings = std::vector<std::string>;

// Stands in for the toast service. A scripted error is returned before the count is stored, so
// shown lists accepted toasts only.
class FakeOsNotifier final : public OsNotifier {
 public:
  bool enabled = true;
  std::optional<std::string> error;
  std::vector<std::uint32_t> shown;

  bool is_enabled() override { return enabled; }
  Status show_attention_toast(std::uint32_t count) override {
    if (error) return Err(*error);
    shown.push_back(count);
    return {};
  }
};

struct Capture {
  bool running = false;
  std::optional<std::string> mode;
};

class ShellWorkflowNotificationTest : public ::testing::Test {
 protected:
  void set_capture(const Capture& capture) {
    // The guard is held until the function returns, so both fields change together, and it is
    // released before should_notify needs the state.
    auto fields = capture_->lock();
    fields->is_running = capture.running;
    fields->mode = capture.mode;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runner_.run(std::move(task));
  }
  // The previous total is fixed at 1 and the increase flag at true, so only the total varies
  // between calls.
  WorkflowAttentionChanged event(std::uint32_t total) {
    return {total, 1, true, "2026-03-04T09:05:07.250Z"};
  }

  test::CoroutineRunner runner_{1};
  std::shared_ptr<test::FakeAttentionShell> shell_ = std::make_shared<test::FakeAttentionShell>();
  std::shared_ptr<records::CaptureState> capture_ = std::make_shared<records::CaptureState>();
  std::shared_ptr<FakeOsNotifier> os_ = std::make_shared<FakeOsNotifier>();
  // Declared last because it is built from the three members above, which are initialised in order
  // of declaration.
  ShellWorkflowNotification notification_{shell_, capture_, os_};
};

TEST_F(ShellWorkflowNotificationTest, ShouldNotifyTable) {
  const Result<bool> yes = true, no = false, broken = Err(std::string("no answer"));
  const Capture none, notes{true, "notes"}, no_mode{true, std::nullopt}, chat{true, "chat"},
      stopped_notes{false, "notes"};
  struct Case {
    const char* name;
    bool main_exists;
    Result<bool> visible, minimized, focused;
    Capture capture;
    bool expected;
    Strings queries;
  };
  const Strings all = {"visible", "minimized", "focused"};
  // The queries stop at the first answer that settles the matter. A failed visible or focused
  // query counts as "not looking", while a failed minimized query counts as "not minimized" and
  // leaves the decision to focus. For a user who is elsewhere, a running capture suppresses the
  // notification unless its mode is "chat"; a capture without a mode suppresses it too.
  const std::vector<Case> cases = {
      {"looking", true, yes, no, yes, none, false, all},
      {"looking during a chat capture", true, yes, no, yes, chat, false, all},
      {"minimized", true, yes, yes, yes, none, true, {"visible", "minimized"}},
      {"hidden to the tray", true, no, no, yes, none, true, {"visible"}},
      {"visible, not focused", true, yes, no, no, none, true, all},
      {"visible query fails", true, broken, no, yes, none, true, {"visible"}},
      {"minimized query fails, focused", true, yes, broken, yes, none, false, all},
      {"minimized query fails, not focused", true, yes, broken, no, none, true, all},
      {"focused query fails", true, yes, no, broken, none, true, all},
      {"no main window", false, yes, no, yes, none, true, {}},
      {"elsewhere, notes capture", true, yes, yes, yes, notes, false, {"visible", "minimized"}},
      {"elsewhere, capture without mode", true, no, no, no, no_mode, false, {"visible"}},
      {"elsewhere, chat capture", true, no, no, no, chat, true, {"visible"}},
      {"elsewhere, notes stopped", true, no, no, no, stopped_notes, true, {"visible"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell per row starts with an empty query log. The fixture's notification still holds
    // the first shell, so the row builds its own.
    shell_ = std::make_shared<test::FakeAttentionShell>();
    shell_->main_exists = c.main_exists;
    shell_->visible = c.visible;
    shell_->minimized = c.minimized;
    shell_->focused = c.focused;
    set_capture(c.capture);
    ShellWorkflowNotification notification(shell_, capture_, os_);
    EXPECT_EQ(run(notification.should_notify()), c.expected);
    EXPECT_EQ(shell_->queries(), c.queries);
  }
}

TEST_F(ShellWorkflowNotificationTest, ShouldNotifyWithoutToastsOrShell) {
  shell_->visible = false;
  os_->enabled = false;
  EXPECT_FALSE(run(notification_.should_notify()));
  // The window is hidden, which would normally call for a toast, but disabled toasts settle the
  // answer before the shell is asked anything.
  EXPECT_TRUE(shell_->queries().empty());

  // A main thread that takes no jobs answers no query: the user counts as elsewhere.
  os_->enabled = true;
  shell_->visible = true;
  shell_->post_error = "the loop has ended";
  EXPECT_TRUE(run(notification_.should_notify()));
}

TEST_F(ShellWorkflowNotificationTest, NotifyAsksAgainAndPassesTheToastsAnswer) {
  // The fake window starts visible, not minimized and focused, so notify succeeds without showing
  // a toast.
  EXPECT_TRUE(run(notification_.notify(event(4))).ok());
  EXPECT_TRUE(os_->shown.empty());

  // Minimizing between two equal calls changes the outcome, which shows that notify judges the
  // window anew and does not rely on an earlier should_notify.
  shell_->minimized = true;
  EXPECT_TRUE(run(notification_.notify(event(4))).ok());
  EXPECT_EQ(os_->shown, std::vector<std::uint32_t>{4});

  os_->error = "toast failed: no server";
  auto failed = run(notification_.notify(event(12)));
  ASSERT_FALSE(failed.ok());
  // The toast's error arrives unchanged, with no second prefix added.
  EXPECT_EQ(failed.error(), "toast failed: no server");
}

TEST_F(ShellWorkflowNotificationTest, EmittedPayloadKeepsItsKeyOrder) {
  ASSERT_TRUE(run(notification_.emit_changed({3, 0, true, "2026-03-04T09:05:07.250Z"})).ok());
  ASSERT_EQ(shell_->emitted().size(), 1u);
  auto emitted = shell_->emitted()[0];
  EXPECT_EQ(emitted.label, "main");
  EXPECT_EQ(emitted.event, "workflow_attention_changed");
  // Compared as raw text, since parsing the JSON first would hide a change in key order.
  EXPECT_EQ(
      emitted.payload,
      R"({"total":3,"previous_total":0,"increased":true,"timestamp":"2026-03-04T09:05:07.250Z"})");

  shell_->main_exists = false;
  auto failed = run(notification_.emit_changed(event(3)));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "emit_to failed: window not found: main");
}

TEST_F(ShellWorkflowNotificationTest, BadgeCalls) {
  ASSERT_TRUE(run(notification_.set_badge(3)).ok());
  ASSERT_TRUE(run(notification_.clear_badge()).ok());
  auto overlays = shell_->overlays();
  ASSERT_EQ(overlays.size(), 2u);
  EXPECT_EQ(overlays[0], (OverlayBadge{3, badge_image::render_badge(3)}));
  // Clearing reaches the shell as an overlay call without a badge, so it takes an entry of its own
  // in the list.
  EXPECT_FALSE(overlays[1]);

  struct Case {
    const char* name;
    bool main_exists;
    std::optional<std::string> overlay_error;
    std::optional<std::string> post_error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no main window", false, {}, {}, "main window not available"},
      {"overlay refused", true, "no taskbar", {}, "set_overlay_icon failed: no taskbar"},
      {"main thread gone",
       true,
       {},
       "the loop has ended",
       "set_overlay_icon failed: the loop has ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three settings are assigned in each row, so a failure from the row before does not carry
    // over.
    shell_->main_exists = c.main_exists;
    shell_->overlay_error = c.overlay_error;
    shell_->post_error = c.post_error;
    // Hiding must report the same failures as showing, even though it has no picture to deliver.
    for (bool show : {true, false}) {
      auto r = run(notification_.set_overlay_badge(show, 2));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expected);
    }
  }
  // The two overlays from the start of the test are still the only ones: none of the six failing
  // calls got an icon through.
  EXPECT_EQ(shell_->overlays().size(), 2u);
}

}  // namespace
}  // namespace desktop::services::workflow_attention
