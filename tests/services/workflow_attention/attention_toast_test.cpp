/*
 * Pins down three pieces behind a desktop attention toast: the wording of its body, the path rule
 * that recognises a development build, and the notifier that shows the toast and reacts to a
 * click. The first two are checked as tables of inputs and answers. The notifier tests run against
 * a fake notification service and a fake shell, following a click from the service's thread
 * through the shell's job queue to the restore callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/log_capture.h"
#include "platform/fake/fake_notifier.h"
#include "services/workflow_attention/fake_attention_shell.h"
#include "services/workflow_attention/shell_workflow_notification.h"

namespace desktop::services::workflow_attention {
namespace {

TEST(AttentionToastTest, BodyTexts) {
  // The singular form belongs to 1 alone, so 0 takes the plural. The last row is the largest
  // 32-bit unsigned count and must print in full, not as a negative number.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1, "1 task is waiting for your input."},
      {2, "2 tasks are waiting for your input."},
      {12, "12 tasks are waiting for your input."},
      {0, "0 tasks are waiting for your input."},
      {4294967295u, "4294967295 tasks are waiting for your input."},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(attention_toast_body(count), text);
}

TEST(AttentionToastTest, DevelopmentBuildTable) {
  const std::string build = "/work/wt/x/build";
  // A path counts when "target" is followed by "debug" or "release", directly or with one folder
  // between, as in the msvc row. Names match whole and by case, so "Target" and "releases" fail.
  // The second way in is the build directory itself or a folder below it: "build/binaries" passes,
  // "build-asan" merely shares a prefix.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"(C:\work\target\debug\)", true},
      {R"(C:\work\target\x86_64-pc-windows-msvc\release\)", true},
      {R"(C:\Program Files\Kestrum\)", false},
      {R"(C:\Users\me\AppData\Local\Kestrum\)", false},
      {R"(C:\work\Target\debug\)", false},
      {R"(C:\work\target\releases\)", false},
      {R"(C:\work\target\)", false},
      {R"(C:\work\debug\target\)", false},
      {"/home/me/src/target/release", true},
      {"./target/./debug", true},
      {"/work/wt/x/build", true},
      {"/work/wt/x/build/", true},
      {"/work/wt/x/build/binaries", true},
      {"/work/wt/x/./build", true},
      {"/work/wt/x/build-asan", false},
      {"/work/wt/x", false},
      {"/usr/bin", false},
      {"/opt/kestrum", false},
  };
  for (const auto& [path, dev] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_dev_build(path, build), dev);
  }
  // The build this test belongs to.
  EXPECT_TRUE(is_dev_build(DESKTOP_BINARY_DIR));
  EXPECT_TRUE(is_dev_build(std::string(DESKTOP_BINARY_DIR) + "/tests"));
  EXPECT_FALSE(is_dev_build("/usr/lib/kestrum"));
}

class AttentionToastNotifierTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, so a toast must not be activated after the test has ended.
  AttentionToastNotifier make(bool dev_build) {
    return AttentionToastNotifier(notifier_, shell_, "com.example.kestrum", dev_build,
                                  [this] { ++restored_; });
  }

  std::shared_ptr<platform::fake::FakeNotifier> notifier_ =
      std::make_shared<platform::fake::FakeNotifier>();
  std::shared_ptr<test::FakeAttentionShell> shell_ = std::make_shared<test::FakeAttentionShell>();
  // Atomic because the callback runs on whichever thread runs the posted job.
  std::atomic<int> restored_{0};
};

TEST_F(AttentionToastNotifierTest, TheToastNamesTheApplication) {
  auto installed = make(false);
  EXPECT_TRUE(installed.is_enabled());
  ASSERT_TRUE(installed.show_attention_toast(3).ok());
  auto development = make(true);
  ASSERT_TRUE(development.show_attention_toast(1).ok());

  auto shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app_id, "com.example.kestrum");
  EXPECT_EQ(shown[0].desktop_entry, "com.example.kestrum");
  EXPECT_EQ(shown[0].title, "Tavik is waiting on you");
  EXPECT_EQ(shown[0].body, "3 tasks are waiting for your input.");
  EXPECT_EQ(shown[1].app_id, "com.example.kestrum");
  // The development notifier keeps the application id but sends no desktop entry.
  EXPECT_FALSE(shown[1].desktop_entry);
  EXPECT_EQ(shown[1].body, "1 task is waiting for your input.");

  notifier_->refuse_next("org.freedesktop.DBus.Error.ServiceUnknown");
  auto refused = installed.show_attention_toast(2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "toast failed: org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST_F(AttentionToastNotifierTest, AClickPostsTheRestoreToTheMainThread) {
  // Jobs are held back so that the click and the restore can be observed separately.
  shell_->run_posted_at_once = false;
  // The notifier is a temporary that is gone after this statement, so the later click has to work
  // without it.
  ASSERT_TRUE(make(false).show_attention_toast(2).ok());
  std::thread service([this] { notifier_->activate(0); });
  service.join();
  // The join has finished the click, so a zero here shows that the callback did not run on the
  // service's thread.
  EXPECT_EQ(restored_, 0);
  EXPECT_EQ(shell_->drain(), 1);
  EXPECT_EQ(restored_, 1);

  fakes::LogCapture logs;
  // The post now fails before queueing anything, so the drain runs 0 jobs, the count stays at 1
  // and a warning is the sole trace.
  shell_->post_error = "the main loop has ended";
  notifier_->activate(0);
  EXPECT_EQ(shell_->drain(), 0);
  EXPECT_EQ(restored_, 1);
  EXPECT_TRUE(logs.contains(
      "workflow_attention: failed to queue window restoration: the main loop has ended",
      log::Level::Warn));
}

}  // namespace
}  // namespace desktop::services::workflow_attention
