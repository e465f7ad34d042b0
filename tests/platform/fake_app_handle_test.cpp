/*
 * Checks that the fake app holds back main-thread jobs and cookie answers until the test calls
 * drain_main(), and that an event sent to a known window is recorded while one for an unknown
 * window fails.
 */
#include "platform/fake/fake_app_handle.h"

#include <gtest/gtest.h>

namespace desktop::platform::fake {
namespace {

TEST(FakeAppHandle, QueuesMainJobsAndRecordsEmits) {
  FakeAppHandle app;
  app.run_on_main([&] { ASSERT_TRUE(app.emit_to("main", "e", {{"k", 1}}).ok()); });
  EXPECT_TRUE(app.emitted().empty());
  // The return value counts the jobs that ran.
  EXPECT_EQ(app.drain_main(), 1);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].payload["k"], 1);
  EXPECT_FALSE(app.emit_to("other", "e", nullptr).ok());

  app.set_cookies({{"session", "v", "localhost", "/"}});
  std::optional<Result<std::vector<shell::Cookie>>> got;
  app.cookies_for_url("main", "http://localhost/", [&](auto r) { got = std::move(r); });
  EXPECT_FALSE(got);
  app.drain_main();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->at(0).name, "session");
}

}  // namespace
}  // namespace desktop::platform::fake
