/*
 * Checks how the whole application context is put together and what happens when a part fails.
 * run_context_thread runs a builder on a thread of its own and hands back the context, or ends the
 * process if the builder fails. A failed icon load is milder: generate_context logs a warning and
 * still succeeds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include "context/generate_context.h"
#include "runtime/log.h"

namespace desktop::context {
namespace {

using ::testing::ExitedWithCode;
using ::testing::MatchesRegex;

TEST(GenerateContext, AssemblesEveryPartOnTheContextThread) {
  std::size_t stack = 0;
  std::string thread_name;
  // The builder writes to stack and thread_name by reference; both are read only after the call
  // has returned with the finished context.
  ApplicationContext ctx = run_context_thread([&]() -> Result<ApplicationContext> {
    pthread_attr_t attr;
    // Reads the attributes of the running thread itself, so the size is the one really in use; the
    // filled object must be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    return generate_context(EmbeddedAssets::builtin(), {"/* bridge */", nullptr});
  });
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(thread_name, "context-create");

  EXPECT_EQ(ctx.config.product_name, "Kestrum Agorix");
  EXPECT_EQ(ctx.package.version.to_string(), "0.105.0");
  EXPECT_EQ(ctx.authority.allowed.size(), 136u);
  EXPECT_EQ(ctx.authority.acl.size(), 20u);
  ASSERT_TRUE(ctx.assets);
  EXPECT_EQ(ctx.assets->list_assets().size(), 5u);
  ASSERT_TRUE(ctx.page_scripts);
  ASSERT_EQ(ctx.page_scripts->size(), 9u);
  EXPECT_EQ(ctx.page_scripts->front(), "/* bridge */");
  EXPECT_FALSE(ctx.default_window_icon);  // no icon loader on this platform
}

TEST(GenerateContext, AFailedIconLoadLeavesTheContextWithoutAnIcon) {
  auto ok = generate_context(EmbeddedAssets::builtin(),
                             {"", [] {
                                return Result<WindowIcon>(WindowIcon{32, 32, {}});
                              }});
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok->default_window_icon);
  EXPECT_EQ(ok->default_window_icon->width, 32u);

  struct Recorder : log::Sink {
    std::vector<std::string> lines;
    void write(const log::Record& r) override {
      // Keeps warnings only, so messages of other levels cannot break the exact comparison below.
      if (r.level == log::Level::Warn) lines.emplace_back(r.message);
    }
  };
  auto recorder = std::make_shared<Recorder>();
  log::add_sink(recorder);
  auto failed = generate_context(EmbeddedAssets::builtin(),
                                 {"", [] { return Result<WindowIcon>(Err("x")); }});
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->default_window_icon);
  log::remove_sink(recorder);
  // The loader's own error text, "x", ends the line, and there is exactly one warning.
  EXPECT_EQ(recorder->lines,
            std::vector<std::string>{"failed to load the default window icon from the application "
                                     "icon resource: x"});
}

TEST(GenerateContextDeathTest, AFailureEndsTheProcessWithStatus101AndOneLine) {
  // This style runs the test binary afresh for each death test instead of only forking, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expression must match all of the error output, and neither gap may contain a line break,
  // so a second line would fail the test.
  const auto one_line = MatchesRegex(
      "the generated application context failed during creation: [^\n]*injected[^\n]*\n");
  EXPECT_EXIT(run_context_thread([]() -> Result<ApplicationContext> { return Err("injected"); }),
              ExitedWithCode(101), one_line);
  // A builder that throws counts as a failure too.
  EXPECT_EXIT(run_context_thread([]() -> Result<ApplicationContext> {
                // An exception that left the thread would end the process through std::terminate,
                // not with status 101, so it has to be caught and reported like a returned error.
                throw std::runtime_error("injected throw");
              }),
              ExitedWithCode(101), one_line);
}

}  // namespace
}  // namespace desktop::context
