// The tray icon and its menu, and the window restore both menus share, over the recording tray
// facility and fake windows.
#include "system_tray/system_tray.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/capture_controller.h"
#include "context/deployment.h"
#include "fakes/log_capture.h"
#include "menu_actions/menu_actions.h"
#include "platform/fake/fake_platform.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "shell/app.h"

namespace desktop::system_tray {
namespace {

using menu_actions::about_body;
using menu_actions::check_for_updates_from_menu;
using menu_actions::MenuContext;
using menu_actions::restore_app_window;
using menu_actions::run_tray_update_check;

// Captures from Debug level up, because ignored menu ids and the skipped update check are reported
// only there. The app is declared after the fakes it is built from, so it is destroyed before
// them.
struct Tray : ::testing::Test {
  fakes::LogCapture logs{log::Level::Debug};
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  std::vector<std::shared_ptr<boost::asio::awaitable<void>>> spawned;

  Tray() {
    app.manage(std::make_shared<MenuContext>(MenuContext{
        "0.105.0",
        [this](boost::asio::awaitable<void> task) {
          // Tasks are kept, not started: an awaitable does nothing until it is run, so a test can
          // count the checks requested by clicks and choose when to run one.
          spawned.push_back(std::make_shared<boost::asio::awaitable<void>>(std::move(task)));
        },
        {0x89, 'P', 'N', 'G'},
        nullptr}));
    // The flag is not part of the fixture and outlives it, so a quit click in one test would
    // otherwise carry over into the next.
    menu_actions::QUIT_CONFIRMATION_OPEN = false;
  }
  // Creates the window through the app and returns the fake view behind it, whose recorded calls
  // can be read and whose steps can be made to fail.
  platform::fake::FakeWebView& open(const std::string& label) {
    shell::WindowConfig config;
    config.label = label;
    EXPECT_TRUE(app.create_window(config).ok());
    return *fakes.web_views->view(label);
  }
  // Keeps only messages logged under the tray's own target, in order, so lines from other parts of
  // the app cannot upset the exact comparisons.
  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
      if (e.level == level && e.target == "desktop_lib::system_tray") out.push_back(e.message);
    return out;
  }
  // Runs a spawned task to its end.
  void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    // With detached, an exception leaving the task is dropped, so a failure shows only through
    // what the task logged. The run call returns once no work is left.
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    io.run();
  }
};

TEST_F(Tray, TheIconMainWithItsFiveItemsRoutesItsClicks) {
  ASSERT_TRUE(setup_system_tray(app).ok());
  ASSERT_EQ(fakes.tray->icons.size(), 1u);
  const auto& icon = fakes.tray->icons[0];
  EXPECT_EQ(icon.id, "main");
  EXPECT_EQ(icon.png, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
  EXPECT_TRUE(icon.menu_on_left_click);
  std::vector<std::string> items;
  for (const auto& item : icon.menu) {
    EXPECT_EQ(item.kind, platform::MenuItemKind::Custom);
    EXPECT_TRUE(item.accelerator.empty());
    items.push_back(item.id + "=" + item.label);
  }
  EXPECT_EQ(items,
            (std::vector<std::string>{"show=Show Window", "about_tray=About", "logs=View Logs",
                                      "check_updates=Check for Updates", "quit=Quit"}));
  EXPECT_EQ(lines(log::Level::Info),
            (std::vector<std::string>{"System tray initialized successfully"}));

  // The window is opened after the tray is set up, so the show click has to find it at click time.
  auto& main = open("main");
  auto state = ::testing::TempDir() + "tray-state";
  // Points the state directory at the temporary folder, so that the logs click works there and not
  // in the user's own home.
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  // The last two ids are not in the tray's menu. The fake still delivers them and returns true, so
  // they reach the handler and end in its unhandled branch.
  for (const std::string id : {"show", "about_tray", "logs", "check_updates", "check_updates",
                               "quit", "app_menu_about", "toggle_fullscreen"})
    ASSERT_TRUE(fakes.tray->click(id));
  unsetenv("XDG_STATE_HOME");
  // Turning always-on-top on and straight off again raises the window without leaving it pinned
  // above the others.
  EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "unminimize", "focus", "always_on_top",
                                                  "not_always_on_top"}));
  EXPECT_EQ(fakes.opener->opened.size(), 1u);
  // Two clicks start two checks side by side.
  EXPECT_EQ(spawned.size(), 2u);
  EXPECT_FALSE(main.window_state.fullscreen);
  // The quit click gets as far as the question; the earlier about click accounts for the first
  // entry.
  EXPECT_EQ(fakes.dialogs->shown,
            (std::vector<std::string>{
                "About Kestrum Agorix: " + about_body("0.105.0", context::deployment::kApiBase),
                "Quit Agorix?: Upcoming meeting notifications and any current meeting capture "
                "will stop."}));
  auto debug = lines(log::Level::Debug);
  EXPECT_EQ(debug, (std::vector<std::string>{"Unhandled tray menu event: app_menu_about",
                                             "Unhandled tray menu event: toggle_fullscreen"}));
}

// The facility's error text is passed on unchanged, and the success line must not be logged.
TEST_F(Tray, AFailingTrayFacilityFailsTheSetUp) {
  fakes.tray->fail = "no status notifier support";
  auto status = setup_system_tray(app);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no status notifier support");
  EXPECT_TRUE(lines(log::Level::Info).empty());
}

TEST_F(Tray, RestoreTakesMainThenExternalAndStopsAtTheFirstFailingStep) {
  restore_app_window(app);
  EXPECT_EQ(lines(log::Level::Warn),
            (std::vector<std::string>{
                "Failed to restore application window: No application window found"}));

  auto& external = open("external");
  logs.clear();
  restore_app_window(app);
  // With no main window present, the external one gets the full sequence of five calls.
  EXPECT_EQ(external.calls.size(), 5u);
  EXPECT_EQ(lines(log::Level::Info),
            (std::vector<std::string>{"Application window restored and focused"}));

  // From here both windows exist, and main is chosen. A failing step on main ends the attempt; it
  // does not fall back to external.
  auto& main = open("main");
  struct Case {
    std::string failing;
    std::string warning;
    std::size_t calls_before;
  };
  // The fake does not record the call that fails, so the number is the count of steps completed
  // before it: when focus fails, show and unminimize have been recorded, which gives 2.
  const std::vector<Case> cases = {
      {"show", "show failed: nope", 0},
      {"unminimize", "unminimize failed: nope", 1},
      {"focus", "focus failed: nope", 2},
      {"always_on_top", "raise failed: nope", 3},
      {"not_always_on_top", "restore window level failed: nope", 4},
  };
  for (const auto& c : cases) {
    main.calls.clear();
    external.calls.clear();
    // Replaces the previous row's failing step, so exactly one step fails per round and the ones
    // before it succeed.
    main.fail_call = c.failing;
    logs.clear();
    restore_app_window(app);
    EXPECT_EQ(main.calls.size(), c.calls_before) << c.failing;
    EXPECT_TRUE(external.calls.empty());
    EXPECT_EQ(lines(log::Level::Warn),
              (std::vector<std::string>{"Failed to restore application window: " + c.warning}));
  }
}

TEST_F(Tray, TheUpdateCheckNeedsBusAndCaptureState) {
  check_for_updates_from_menu(app);
  ASSERT_EQ(spawned.size(), 1u);
  // The trigger line is logged at the click, before the task has run; the missing state is noticed
  // only once the task runs.
  EXPECT_EQ(lines(log::Level::Info),
            (std::vector<std::string>{"Check for updates triggered from menu"}));
  run(std::move(*spawned[0]));
  EXPECT_EQ(lines(log::Level::Error),
            (std::vector<std::string>{"EventBus or capture state not found"}));

  // The pointer is converted to the interface type first, so manage receives an EventBus and not
  // the concrete bus.
  app.manage(std::shared_ptr<services::event_bus::EventBus>(
      std::make_shared<services::event_bus::BroadcastEventBus>()));
  logs.clear();
  // The bus alone is not enough: the same error is expected until the capture state is managed as
  // well.
  run(run_tray_update_check(app));
  EXPECT_EQ(lines(log::Level::Error),
            (std::vector<std::string>{"EventBus or capture state not found"}));

  app.manage(std::make_shared<records::CaptureState>());
  logs.clear();
  // With both in place the check gets past the lookup and ends at the missing updater, which is a
  // debug line and not an error.
  run(run_tray_update_check(app));
  EXPECT_TRUE(lines(log::Level::Error).empty());
  EXPECT_EQ(lines(log::Level::Debug),
            (std::vector<std::string>{"No updater in this build; update check skipped"}));
}

}  // namespace
}  // namespace desktop::system_tray
