/*
 * Checks that the fake app handle holds main-thread jobs and cookie replies back until drain_main
 * runs them, and that its cookie lookup filters by address.
 */
#include "fakes/fake_app_handle.h"

#include <gtest/gtest.h>

namespace desktop::fakes {
namespace {

TEST(FakeAppHandle, QueuesMainJobsAndRecordsEmits) {
  FakeAppHandle app;
  app.run_on_main([&] { ASSERT_TRUE(app.emit_to("main", "e", {{"k", 1}}).ok()); });
  EXPECT_TRUE(app.emitted().empty());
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

  // An address gets what a web view would send it; an empty one lists the whole store.
  app.set_cookies({{"a", "1", ".example.com", "/"},
                   {"b", "2", "eu.example.com", "/"},
                   {"c", "3", "example.com", "/api"}});
  // The callback writes to a local by reference, so drain_main has to run before the return.
  auto names = [&](std::string url) {
    std::string out;
    app.cookies_for_url("main", url, [&](auto r) {
      for (const auto& c : r.value()) out += c.name;
    });
    app.drain_main();
    return out;
  };
  // The host matches whatever its case; b belongs to the eu host and c's path /api does not cover
  // /home, which leaves a.
  EXPECT_EQ(names("https://Example.com/home"), "a");
  EXPECT_EQ(names("https://eu.example.com/api/x"), "abc");
  EXPECT_EQ(names(""), "abc");
}

}  // namespace
}  // namespace desktop::fakes
