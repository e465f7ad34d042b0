// The quit confirmation against the fake shell, with a dialog that stays open until answered:
// one dialog at a time, "Quit" asks for the exit, anything else closes it and allows the next.
#include "app_menu/app_menu.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "lib/run_events.h"
#include "menu_actions/menu_actions.h"
#include "platform/fake/fake_menus.h"
#include "platform/fake/fake_platform.h"
#include "shell/app.h"

namespace desktop::app_menu {
namespace {

using menu_actions::QUIT_CONFIRMATION_OPEN;
using menu_actions::show_quit_confirmation;

// Records both kinds of dialog. A message closes at once, but a confirmation keeps its callback in
// open until the test calls answer, so a test can act while the dialog is still up.
class HeldDialogs : public platform::Dialogs {
 public:
  void message(const std::string& title, const std::string&, platform::MessageKind,
               std::function<void()> closed) override {
    messages.push_back(title);
    // The callback is optional, and calling an empty std::function would throw.
    if (closed) closed();
  }
  void confirm(const platform::ConfirmOptions& options,
               std::function<void(bool)> answered) override {
    shown.push_back(options);
    open = std::move(answered);
  }
  // Empties open before running the callback, so that a callback which opens another confirmation
  // does not have its new entry wiped. A confirmation must be open: with none, the call throws
  // std::bad_function_call.
  void answer(bool confirmed) { std::exchange(open, nullptr)(confirmed); }

  std::vector<platform::ConfirmOptions> shown;
  std::vector<std::string> messages;
  std::function<void(bool)> open;
};

// Member order matters: app is declared after fakes and dialogs, so it is destroyed before the
// platform parts it was built on.
struct QuitConfirmation : ::testing::Test {
  platform::fake::FakePlatform fakes;
  std::shared_ptr<HeldDialogs> dialogs = std::make_shared<HeldDialogs>();
  std::unique_ptr<shell::App> app;
  fakes::LogCapture logs{log::Level::Debug};

  QuitConfirmation() {
    auto bundle = fakes.bundle();
    bundle.dialogs = dialogs;
    app = std::make_unique<shell::App>(std::move(bundle),
                                       shell::AppOptions{"com.example.test", {}, "/tmp"});
    // The flag is global and outlives each test. A confirmed quit leaves it set, which would keep
    // the next test from opening its dialog.
    QUIT_CONFIRMATION_OPEN = false;
  }
};

TEST_F(QuitConfirmation, OneDialogAtATimeAndCancelAllowsTheNext) {
  show_quit_confirmation(*app);
  show_quit_confirmation(*app);
  ASSERT_EQ(dialogs->shown.size(), 1u);
  const auto& shown = dialogs->shown.front();
  EXPECT_EQ(shown.title, "Quit Agorix?");
  EXPECT_EQ(shown.message,
            "Upcoming meeting notifications and any current meeting capture will stop.");
  EXPECT_EQ(shown.ok_label, "Quit");
  EXPECT_EQ(shown.cancel_label, "Cancel");
  EXPECT_EQ(shown.kind, platform::MessageKind::Warning);
  EXPECT_TRUE(logs.contains("Quit confirmation already open - ignoring"));

  dialogs->answer(false);
  EXPECT_TRUE(logs.contains("User cancelled quit"));
  // Nothing was queued for the main loop, whereas a confirmed quit queues one job, as the next
  // test shows.
  EXPECT_EQ(fakes.loop->drain(), 0) << "a cancel asks for nothing";
  show_quit_confirmation(*app);
  EXPECT_EQ(dialogs->shown.size(), 2u);
}

TEST_F(QuitConfirmation, QuitAsksTheShellToExitAndKeepsTheFlag) {
  show_quit_confirmation(*app);
  dialogs->answer(true);
  EXPECT_TRUE(logs.contains("User confirmed quit - exiting application"));
  EXPECT_EQ(fakes.loop->drain(), 1) << "the exit request";
  // The flag stays set after "Quit", so no second dialog opens while the exit is pending.
  show_quit_confirmation(*app);
  EXPECT_EQ(dialogs->shown.size(), 1u);
}

// ---- The application menu, over the recording menu facility.

std::string describe(const platform::MenuItem& item) {
  using platform::MenuItemKind;
  // Writes an item as text that a test can compare: a custom item becomes its id, quoted label and
  // accelerator, such as quit "Quit" CmdOrCtrl+Q, and the built-in kinds become fixed marks.
  switch (item.kind) {
    case MenuItemKind::Custom:
      return item.id + " \"" + item.label + "\"" +
             (item.accelerator.empty() ? "" : " " + item.accelerator);
    case MenuItemKind::Separator:
      return "---";
    case MenuItemKind::Undo:
      return "<undo>";
    case MenuItemKind::Redo:
      return "<redo>";
    case MenuItemKind::Cut:
      return "<cut>";
    case MenuItemKind::Copy:
      return "<copy>";
    case MenuItemKind::Paste:
      return "<paste>";
    case MenuItemKind::SelectAll:
      return "<select all>";
    case MenuItemKind::Submenu:
      break;
  }
  // A submenu leaves the switch and lists its children by recursion, giving for example [Help] |
  // show_app_details "Show App Details".
  std::string out = "[" + item.label + "]";
  for (const auto& child : item.items) out += " | " + describe(child);
  return out;
}

// Extends the quit fixture with what menu clicks need: a managed MenuContext and a click handler
// that calls handle_menu_event. The spawn function only notes that it was called and drops the
// awaitable without running it, so no update check takes place.
struct AppMenu : QuitConfirmation {
  std::vector<std::string> spawned;

  AppMenu() {
    app->manage(std::make_shared<menu_actions::MenuContext>(menu_actions::MenuContext{
        "0.105.0",
        [this](boost::asio::awaitable<void>) { spawned.push_back("update check"); },
        {},
        nullptr}));
    app->on_menu_event([this](const std::string& id) { handle_menu_event(*app, id); });
  }
  platform::fake::FakeWebView& open(const std::string& label) {
    shell::WindowConfig config;
    config.label = label;
    // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a reference.
    EXPECT_TRUE(app->create_window(config).ok());
    return *fakes.web_views->view(label);
  }
  std::vector<std::string> menu_lines(log::Level level) const {
    std::vector<std::string> out;
    // Filtering by target leaves out lines of other modules, so tests can compare the whole list,
    // order included.
    for (const auto& e : logs.entries())
      if (e.level == level && e.target == "desktop_lib::app_menu") out.push_back(e.message);
    return out;
  }
};

TEST_F(AppMenu, InstallsTheSixSubmenusInOrder) {
  ASSERT_TRUE(setup_app_menu(*app).ok());
  ASSERT_TRUE(fakes.menus->installed);
  std::vector<std::string> lines;
  for (const auto& submenu : *fakes.menus->installed) lines.push_back(describe(submenu));
  // The ids are the strings a click delivers, so renaming one here means changing its handling
  // too. The two "Close Window" items share label and accelerator but have separate ids.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[Kestrum Agorix] | app_menu_about \"About\" | --- | check_updates \"Check "
                "for Updates\" | --- | quit \"Quit\" CmdOrCtrl+Q",
                "[File] | open_command_palette \"Type a menu command...\" CmdOrCtrl+K | --- "
                "| file_close_window \"Close Window\" CmdOrCtrl+W",
                "[Edit] | <undo> | <redo> | --- | <cut> | <copy> | <paste> | --- | <select "
                "all>",
                "[View] | toggle_fullscreen \"Toggle Full Screen\" F11 | --- | logs \"Logs\"",
                "[Window] | show \"Show\" | --- | window_close_window \"Close Window\" "
                "CmdOrCtrl+W",
                "[Help] | show_app_details \"Show App Details\"",
            }));
  EXPECT_EQ(menu_lines(log::Level::Info),
            (std::vector<std::string>{"✅ Application menu initialized successfully"}));

  // The second set-up fails inside the menu facility. Its text must come back unchanged, and
  // installs stays at 1 from the first call.
  fakes.menus->fail = "no menu bar here";
  auto failed = setup_app_menu(*app);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no menu bar here");
  EXPECT_EQ(fakes.menus->installs, 1);
}

TEST_F(AppMenu, EachClickStartsItsActionOnce) {
  // One menu id and what its click must leave in each fake. The columns that do not belong to the
  // action are empty or zero, so an action that also sets off another one is caught.
  struct Case {
    std::string id;
    std::vector<std::string> main_calls;
    std::size_t confirmations;
    std::vector<std::string> messages;
    std::size_t opened;
    std::size_t checks;
  };
  // Always-on-top is switched on and then off again, so the restored window does not stay above
  // the others.
  const std::vector<std::string> restored = {"show", "unminimize", "focus", "always_on_top",
                                             "not_always_on_top"};
  const std::vector<std::string> about = {"About Kestrum Agorix"};
  // The last two ids are unknown to this menu: about_tray is the tray's own, and "Show" differs
  // from "show" in case. They must do nothing but write the debug line.
  const std::vector<Case> cases = {
      {"show", restored, 0, {}, 0, 0},
      {"logs", {}, 0, {}, 1, 0},
      {"quit", {}, 1, {}, 0, 0},
      {"check_updates", {}, 0, {}, 0, 1},
      {"app_menu_about", {}, 0, about, 0, 0},
      {"show_app_details", {}, 0, about, 0, 0},
      {"about_tray", {}, 0, {}, 0, 0},
      {"Show", {}, 0, {}, 0, 0},
  };
  auto state = ::testing::TempDir() + "menu-clicks-state";
  // Keeps whatever the "logs" click resolves under the state directory inside the test's temporary
  // folder.
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  for (const auto& c : cases) {
    auto& view = open("main");
    // Drops what creating the window recorded, so that the comparison sees the click alone.
    view.calls.clear();
    dialogs->shown.clear();
    dialogs->messages.clear();
    fakes.opener->opened.clear();
    spawned.clear();
    // The "quit" row never answers its dialog and so leaves the flag set for the row after it.
    QUIT_CONFIRMATION_OPEN = false;
    logs.clear();
    // Holds for the unknown ids too: the click is delivered, and the handler is what finds no
    // action for it.
    ASSERT_TRUE(fakes.menus->click(c.id));
    EXPECT_EQ(view.calls, c.main_calls) << c.id;
    EXPECT_EQ(dialogs->shown.size(), c.confirmations) << c.id;
    EXPECT_EQ(dialogs->messages, c.messages) << c.id;
    EXPECT_EQ(fakes.opener->opened.size(), c.opened) << c.id;
    EXPECT_EQ(spawned.size(), c.checks) << c.id;
    bool unhandled = c.id == "about_tray" || c.id == "Show";
    EXPECT_EQ(logs.contains("Unhandled menu event: " + c.id, log::Level::Debug), unhandled) << c.id;
    // The window must be gone, and the queued work done, before the next row opens another one
    // labelled "main".
    view.destroy();
    fakes.loop->drain();
  }
  unsetenv("XDG_STATE_HOME");
}

// The close items send the ordinary close request, which the run-event handling answers.
TEST_F(AppMenu, CloseWindowGoesThroughTheCloseRequest) {
  struct Case {
    std::string id;
    bool installing;
    bool has_main;
  };
  // Three outcomes are covered: with a main window both ids lead to the quit dialog, during an
  // update installation the window is hidden instead, and without a main window there is only a
  // warning.
  for (const Case& c : std::vector<Case>{{"file_close_window", false, true},
                                         {"window_close_window", false, true},
                                         {"window_close_window", true, true},
                                         {"file_close_window", false, false}}) {
    // Each row runs an application until it quits, so it gets a platform and an App of its own
    // instead of the fixture's.
    platform::fake::FakePlatform fresh;
    auto bundle = fresh.bundle();
    auto held = std::make_shared<HeldDialogs>();
    bundle.dialogs = held;
    shell::App running(std::move(bundle), shell::AppOptions{"com.example.test", {}, "/tmp"});
    QUIT_CONFIRMATION_OPEN = false;
    logs.clear();
    running.set_setup([&](shell::App& a) -> Status {
      shell::WindowConfig config;
      // The row without a main window still opens one under another label, which shows that the
      // close item leaves other windows alone.
      config.label = c.has_main ? "main" : "external";
      if (auto made = a.create_window(config); !made) return Err(made.error());
      // Queued rather than called, so that the click happens once the loop runs its jobs. quit_now
      // comes after it in the same job and lets run() return; a and c both outlive that.
      a.run_on_main([&a, &c] {
        handle_menu_event(a, c.id);
        a.quit_now(0);
      });
      return {};
    });
    lib::RunEventDeps deps;
    deps.update_installing = [&c] { return c.installing; };
    // False means there was no main window, while an error means that hiding it failed.
    deps.hide_main_window = [&running]() -> Result<bool> {
      auto* main = running.window("main");
      if (!main) return false;
      if (auto hidden = main->hide(); !hidden) return Err(hidden.error());
      return true;
    };
    deps.show_quit_confirmation = [&running] { show_quit_confirmation(running); };
    auto ran = running.run([&deps](shell::App&, shell::RunEvent& event) {
      // Other run events pass without an answer, so the handler under test cannot hold up the quit
      // that ends the row.
      if (event.kind() == shell::RunEvent::Kind::WindowCloseRequested)
        lib::handle_run_event(deps, event);
    });
    ASSERT_TRUE(ran.ok());
    // Each row creates a single window, so the first entry is the one to look at.
    auto* view = fresh.web_views->views.begin()->second;
    EXPECT_FALSE(view->destroyed) << c.id;
    EXPECT_EQ(held->shown.size(), c.has_main && !c.installing ? 1u : 0u) << c.id;
    // Hidden only in the third row, where an installation is under way; in the last row the
    // external window stays visible.
    EXPECT_EQ(view->is_visible(), !(c.has_main && c.installing)) << c.id;
    EXPECT_EQ(logs.contains("No main window found to close", log::Level::Warn), !c.has_main);
  }
}

TEST_F(AppMenu, FullScreenTogglesAndAFailedQueryStops) {
  // No window is open yet, so this click can only warn.
  fakes.menus->click("toggle_fullscreen");
  EXPECT_TRUE(logs.contains("No main window found to toggle fullscreen", log::Level::Warn));
  auto& view = open("main");
  fakes.menus->click("toggle_fullscreen");
  EXPECT_TRUE(view.window_state.fullscreen);
  fakes.menus->click("toggle_fullscreen");
  EXPECT_FALSE(view.window_state.fullscreen);
  // When the state cannot be read, the new value is unknown: the click logs the error and leaves
  // the window as it was.
  view.state_error = "no window system";
  fakes.menus->click("toggle_fullscreen");
  EXPECT_FALSE(view.window_state.fullscreen);
  view.state_error.reset();
  // Now the query works and the change itself is refused. No "toggled" line may follow, so the
  // Info list below holds just the first two clicks.
  view.fail_fullscreen = "refused";
  fakes.menus->click("toggle_fullscreen");
  EXPECT_EQ(
      menu_lines(log::Level::Info),
      (std::vector<std::string>{"Fullscreen toggled to: true", "Fullscreen toggled to: false"}));
  EXPECT_EQ(menu_lines(log::Level::Error),
            (std::vector<std::string>{"Failed to get fullscreen state: no window system",
                                      "Failed to toggle fullscreen: refused"}));
}

TEST_F(AppMenu, ThePaletteRequestReachesEveryWindowWithNull) {
  auto& main = open("main");
  auto& other = open("other");
  fakes.menus->click("open_command_palette");
  for (auto* view : {&main, &other}) {
    ASSERT_EQ(view->posted.size(), 1u);
    EXPECT_EQ(view->posted[0].event, platform::kEventEvent);
    // Compared as parsed JSON, so key order does not matter, but the payload must be present as
    // null.
    EXPECT_EQ(nlohmann::json::parse(view->posted[0].detail),
              (nlohmann::json{{"event", "open_command_palette"}, {"payload", nullptr}}));
  }
  EXPECT_TRUE(logs.contains("Emitted open_command_palette event to frontend", log::Level::Debug));
}

}  // namespace
}  // namespace desktop::app_menu
