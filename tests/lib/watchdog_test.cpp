#include "lib/watchdog.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "runtime/runtime.h"

namespace desktop::lib {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFallback = "data:text/html;charset=utf-8,%3Chtml%3E";

class FakeWindow : public WatchedWindow {
 public:
  Result<std::string> current_url() override {
    if (unreadable) return Err(std::string("gone"));
    return url;
  }
  Status navigate(const std::string& to) override {
    navigations.push_back(to);
    if (fail_navigation) return Err(std::string("view closed"));
    url = to;
    return {};
  }
  std::string url = "https://app.example.com/";
  bool unreadable = false;
  bool fail_navigation = false;
  std::vector<std::string> navigations;
};

struct Watchdogs : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt{{.name = "test", .threads = 0}};
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  fakes::LogCapture logs{log::Level::Info};
  WatchdogContext ctx;

  Watchdogs() {
    clock->settle_with(rt.context());
    ctx.window = window;
    ctx.fallback_url = std::string(kFallback);
    ctx.counter = std::make_shared<NavigationCounter>(0);
    ctx.clock = clock;
    ctx.spawn = [this](boost::asio::awaitable<void> task) { (void)rt.spawn(std::move(task)); };
  }
  void settle() {
    while (rt.poll() > 0) {
    }
  }
};

TEST_F(Watchdogs, StartFollowedByFinishLeadsToNoFallback) {
  on_page_load(ctx, "https://app.example.com/", PageLoadEvent::Started);
  settle();
  clock->advance(3s);
  on_page_load(ctx, "https://app.example.com/", PageLoadEvent::Finished);
  clock->advance(20s);
  settle();
  EXPECT_TRUE(window->navigations.empty());
  EXPECT_EQ(ctx.counter->load(), 2u);
  EXPECT_TRUE(logs.contains("page_load started url=https://app.example.com/"));
  EXPECT_TRUE(logs.contains("page_load finished url=https://app.example.com/"));
}

TEST_F(Watchdogs, StartWithoutFurtherEventSendsTheWindowToTheFallbackAfter15s) {
  window->url = "https://app.example.com/x?secret=1";
  on_page_load(ctx, window->url, PageLoadEvent::Started);
  settle();
  clock->advance(14s);
  settle();
  EXPECT_TRUE(window->navigations.empty());
  clock->advance(1s);
  settle();
  EXPECT_EQ(window->navigations, std::vector<std::string>{std::string(kFallback)});
  EXPECT_TRUE(
      logs.contains("blank-screen reason=cold-navigation-timeout url=https://app.example.com/x",
                    log::Level::Error));
  EXPECT_FALSE(logs.contains("secret"));
}

TEST_F(Watchdogs, ColdWatchdogLeavesADataPageAlone) {
  window->url = "data:text/html,already";
  on_page_load(ctx, window->url, PageLoadEvent::Started);
  clock->advance(15s);
  settle();
  EXPECT_TRUE(window->navigations.empty());
  EXPECT_FALSE(logs.contains("blank-screen"));
}

TEST_F(Watchdogs, UnreadableAddressLogsEmptyAndFailedNavigationIsLogged) {
  window->unreadable = true;
  window->fail_navigation = true;
  on_page_load(ctx, "https://app.example.com/", PageLoadEvent::Started);
  clock->advance(15s);
  settle();
  EXPECT_TRUE(logs.contains("blank-screen reason=cold-navigation-timeout url=", log::Level::Error));
  EXPECT_EQ(logs.count("blank-screen reason=cold-navigation-timeout url=https"), 0u);
  EXPECT_TRUE(
      logs.contains("failed to navigate to offline fallback: view closed", log::Level::Error));
}

TEST_F(Watchdogs, UnparseableFallbackLeavesTheWindowUnchanged) {
  ctx.fallback_url = "not an address";
  (void)rt.spawn(navigation_never_started_watchdog(ctx));
  clock->advance(15s);
  settle();
  EXPECT_TRUE(window->navigations.empty());
  EXPECT_TRUE(logs.contains("failed to parse offline fallback url: ", log::Level::Error));
}

TEST_F(Watchdogs, NeverStartedFiresOnlyWithoutAnyPageLoad) {
  (void)rt.spawn(navigation_never_started_watchdog(ctx));
  clock->advance(15s);
  settle();
  EXPECT_EQ(window->navigations.size(), 1u);
  EXPECT_TRUE(logs.contains("blank-screen reason=navigation-never-started", log::Level::Error));

  window->navigations.clear();
  ctx.counter->store(0);
  (void)rt.spawn(navigation_never_started_watchdog(ctx));
  settle();
  clock->advance(10s);
  on_page_load(ctx, "https://app.example.com/", PageLoadEvent::Finished);
  clock->advance(5s);
  settle();
  EXPECT_TRUE(window->navigations.empty());
}

TEST(BlankScreenScript, HoldsTheMessagesReasonsAndIds) {
  auto script = blank_screen_watchdog_script();
  for (std::string_view text : {
           "BLANK_TIMEOUT_MS = 12000",
           "\"report_blank_screen\"",
           "\"root-empty-online\"",
           "\"root-empty-offline\"",
           "\"Kestrum failed to load\"",
           "\"Something went wrong while starting the app. Sign in again to get back in.\"",
           "\"Sign in\"",
           "\"You're offline\"",
           "\"Kestrum needs an internet connection to start. We'll reload as soon as you're "
           "back online.\"",
           "\"Waiting for connection…\"",
           "__kestrum_bsw_action",
           "__kestrum_bsw_spinner",
           "/favicon.ico?_bsw=",
           "no-store",
           "omit",
           "\"/signin\"",
       })
    EXPECT_NE(script.find(text), std::string_view::npos) << text;
}

}  // namespace
}  // namespace desktop::lib
