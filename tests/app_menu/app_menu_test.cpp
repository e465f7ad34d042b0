// The quit confirmation against the fake shell, with a dialog that stays open until answered:
// one dialog at a time, "Quit" asks for the exit, anything else closes it and allows the next.
#include "app_menu/app_menu.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "platform/fake/fake_platform.h"
#include "shell/app.h"

namespace desktop::app_menu {
namespace {

class HeldDialogs : public platform::Dialogs {
 public:
  void message(const std::string&, const std::string&, platform::MessageKind,
               std::function<void()> closed) override {
    if (closed) closed();
  }
  void confirm(const platform::ConfirmOptions& options,
               std::function<void(bool)> answered) override {
    shown.push_back(options);
    open = std::move(answered);
  }
  void answer(bool confirmed) { std::exchange(open, nullptr)(confirmed); }

  std::vector<platform::ConfirmOptions> shown;
  std::function<void(bool)> open;
};

struct QuitConfirmation : ::testing::Test {
  platform::fake::FakePlatform fakes;
  std::shared_ptr<HeldDialogs> dialogs = std::make_shared<HeldDialogs>();
  std::unique_ptr<shell::App> app;
  fakes::LogCapture logs;

  QuitConfirmation() {
    auto bundle = fakes.bundle();
    bundle.dialogs = dialogs;
    app = std::make_unique<shell::App>(std::move(bundle),
                                       shell::AppOptions{"com.example.test", {}, "/tmp"});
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
  EXPECT_EQ(fakes.loop->drain(), 0) << "a cancel asks for nothing";
  show_quit_confirmation(*app);
  EXPECT_EQ(dialogs->shown.size(), 2u);
}

TEST_F(QuitConfirmation, QuitAsksTheShellToExitAndKeepsTheFlag) {
  show_quit_confirmation(*app);
  dialogs->answer(true);
  EXPECT_TRUE(logs.contains("User confirmed quit - exiting application"));
  EXPECT_EQ(fakes.loop->drain(), 1) << "the exit request";
  show_quit_confirmation(*app);
  EXPECT_EQ(dialogs->shown.size(), 1u);
}

}  // namespace
}  // namespace desktop::app_menu
