#include "lib/main_window.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "runtime/clock.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {

using platform::fake::FakePlatform;

NavigationSettings settings() {
  return {"https://app.example.com/",
          {"app.example.com", "dev.example.com", "staging.example.com", "beta.example.com",
           "example.lan"},
          {"help.example.com", "example.help"},
          ".tunnel-free.app",
          "example.lan"};
}

struct MainWindowTest : ::testing::Test {
  FakePlatform fakes;
  // Each reading of the clock is one opener window later: the opener's limit stays out of these.
  shell::App app{
      fakes.bundle(),
      shell::AppOptions{
          "com.example.test", {}, "/tmp", [t = std::chrono::steady_clock::time_point{}]() mutable {
            return t += shell::kOpenWindow;
          }}};
  int spawned = 0;

  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();

  Result<MainWindow> create(NavigationSettings s = settings()) {
    MainWindowOptions options;
    options.settings = std::move(s);
    options.clock = clock;
    options.title = "Kestrum Agorix - dev";
    options.spawn = [this](boost::asio::awaitable<void>) { ++spawned; };
    return create_main_window(app, std::move(options));
  }
};

TEST_F(MainWindowTest, BuildsTheWindowWithItsSizeTitleScriptAndAddress) {
  auto created = create();
  ASSERT_TRUE(created.ok()) << created.error();
  auto* view = fakes.web_views->view("main");
  const auto& o = view->options();
  EXPECT_EQ(o.title, "Kestrum Agorix - dev");
  EXPECT_EQ(o.width, 1361);
  EXPECT_EQ(o.height, 1009);
  EXPECT_EQ(o.min_width, 800);
  EXPECT_EQ(o.min_height, 600);
  ASSERT_FALSE(o.user_scripts.empty());
  EXPECT_EQ(o.user_scripts.back(), blank_screen_watchdog_script());
  EXPECT_EQ(view->url(), "https://app.example.com/");
  EXPECT_EQ(created.value().watchdog.fallback_url.rfind("data:text/html;charset=utf-8,", 0), 0u);
}

TEST_F(MainWindowTest, PageLoadsAreCountedAndEachStartArmsAWatchdog) {
  auto created = create();
  ASSERT_TRUE(created.ok());
  auto before = created.value().watchdog.counter->load();
  auto spawned_before = spawned;
  EXPECT_TRUE(fakes.web_views->view("main")->load("https://app.example.com/next"));
  EXPECT_EQ(created.value().watchdog.counter->load(), before + 2);
  EXPECT_EQ(spawned, spawned_before + 1);
}

// Until set-up ends and the main loop turns, no page-load event can arrive: that time must not
// count against the first load.
TEST_F(MainWindowTest, NeverStartedWatchdogIsArmedOnTheMainLoopsFirstTurn) {
  auto created = create();
  ASSERT_TRUE(created.ok());
  auto spawned_before = spawned;
  spawn_never_started_watchdog(app, created.value().watchdog);
  EXPECT_EQ(spawned, spawned_before);
  fakes.loop->drain();
  EXPECT_EQ(spawned, spawned_before + 1);
}

TEST_F(MainWindowTest, GuardSendsForeignLinksToTheSystemBrowser) {
  ASSERT_TRUE(create().ok());
  auto* view = fakes.web_views->view("main");
  EXPECT_FALSE(view->load("https://elsewhere.example.org/"));
  EXPECT_EQ(fakes.opener->opened, std::vector<std::string>{"https://elsewhere.example.org/"});
  EXPECT_EQ(view->url(), "https://app.example.com/");
}

TEST_F(MainWindowTest, NewWindowLinksOfWebMailAndPhoneSchemesGoToTheSystemHandler) {
  ASSERT_TRUE(create().ok());
  auto* view = fakes.web_views->view("main");
  for (const char* url : {"https://app.example.com/report", "http://example.org/", "mailto:a@b.c",
                          "tel:+15551234", "file:///etc/passwd", "javascript:alert(1)", "about"})
    view->page_new_window(url);
  EXPECT_EQ(fakes.opener->opened,
            (std::vector<std::string>{"https://app.example.com/report", "http://example.org/",
                                      "mailto:a@b.c", "tel:+15551234"}));
  EXPECT_EQ(view->url(), "https://app.example.com/");
  EXPECT_EQ(fakes.web_views->views.size(), 1u);
}

// The page comes back where it was while its process ends now and then; ends in a burst show
// the fallback page instead of loading again and again; after a quiet while it loads again.
TEST_F(MainWindowTest, AnEndedPageLoadsAgainUntilItEndsTooOftenThenTheFallbackShows) {
  auto created = create();
  ASSERT_TRUE(created.ok());
  auto* view = fakes.web_views->view("main");
  ASSERT_TRUE(view->load("https://app.example.com/meetings/7"));
  for (std::size_t end = 1; end <= kPageReloadsAfterEnd; ++end) {
    view->end_web_process(platform::WebProcessEnd::Crashed);
    EXPECT_TRUE(view->page_gone);
    fakes.loop->drain();
    EXPECT_FALSE(view->page_gone) << end;
    EXPECT_EQ(view->url(), "https://app.example.com/meetings/7") << end;
    clock->advance(kPageEndWindow / 4);
  }
  view->end_web_process(platform::WebProcessEnd::ExceededMemoryLimit);
  fakes.loop->drain();
  EXPECT_EQ(view->url(), created.value().watchdog.fallback_url);

  clock->advance(kPageEndWindow);
  view->end_web_process(platform::WebProcessEnd::TerminatedByApi);
  fakes.loop->drain();
  // Not the fallback page again: the web application itself.
  EXPECT_EQ(view->url(), "https://app.example.com/");
}

// Where the page had gone outside the service's pages, it is the web application that loads.
TEST_F(MainWindowTest, AnEndedPageOffTheServiceLoadsTheWebApplication) {
  ASSERT_TRUE(create().ok());
  auto* view = fakes.web_views->view("main");
  ASSERT_TRUE(view->load("data:text/html,elsewhere"));
  view->end_web_process(platform::WebProcessEnd::Crashed);
  fakes.loop->drain();
  EXPECT_EQ(view->url(), "https://app.example.com/");
}

TEST_F(MainWindowTest, UnparseableAddressFailsWithoutAWindow) {
  auto s = settings();
  s.web_app_url = "nowhere";
  EXPECT_FALSE(create(s).ok());
  EXPECT_EQ(app.window("main"), nullptr);
}

TEST_F(MainWindowTest, WatchedWindowReadsAndNavigatesOnTheMainThread) {
  ASSERT_TRUE(create().ok());
  auto watched = watched_window(app, "main");
  EXPECT_EQ(watched->current_url().value(), "https://app.example.com/");
  ASSERT_TRUE(watched->navigate("data:text/html,x").ok());
  EXPECT_EQ(fakes.web_views->view("main")->url(), "data:text/html,x");
  EXPECT_FALSE(watched_window(app, "none")->current_url().ok());
}

TEST(WindowTitle, NamesTheEnvironmentOutsideProduction) {
  EXPECT_EQ(window_title("https://api.kestrum.com/api"), "Kestrum Agorix");
  EXPECT_EQ(window_title("https://stage-api.kestrum.com/api"), "Kestrum Agorix - staging");
}

}  // namespace
}  // namespace desktop::lib
