// The About box's text and the choice of the log folder to open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "context/build_info.h"
#include "context/deployment.h"
#include "fakes/log_capture.h"
#include "menu_actions/menu_actions.h"
#include "platform/fake/fake_platform.h"
#include "shell/app.h"

namespace desktop::system_tray {
namespace {

using menu_actions::about_body;
using menu_actions::MenuContext;
using menu_actions::open_logs_directory;
using menu_actions::show_about_dialog;

namespace fs = std::filesystem;

// The environment label is derived from the API address alone. The numeric loopback address and
// the .lan host count as local, while the localhost name gives production.
TEST(About, SevenLinesNamingTheEnvironmentOfTheApiBase) {
  struct Case {
    std::string api_base;
    std::string environment;
  };
  const std::vector<Case> cases = {
      {"https://api.kestrum.com/api", "production"},
      {"https://beta-api.kestrum.com/api", "beta"},
      {"https://api.stage.kestrum.com/api", "staging"},
      {"https://dev.kestrum.com/api", "dev"},
      {"http://127.0.0.1:17435/api", "local"},
      {"http://kestrum.lan:8080/api", "local"},
      {"http://localhost:8080/api", "production"},
  };
  for (const auto& c : cases) {
    // The seven lines include the blank one after the title, and the text ends without a line
    // break after the API address.
    EXPECT_EQ(about_body("0.105.0", c.api_base),
              "Kestrum Agorix\n\nApp Version: 0.105.0\nBuild Date: " +
                  std::string(context::build_info::kBuildDate) +
                  "\nCommit: " + std::string(context::build_info::kGitCommit) +
                  "\nEnvironment: " + c.environment + "\nAPI: " + c.api_base)
        << c.api_base;
  }
}

TEST(About, TwoClicksOpenTwoInformationDialogs) {
  fakes::LogCapture logs;
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  // The version in the dialog comes from this managed context, so it has to be registered before
  // the first click.
  app.manage(std::make_shared<MenuContext>(MenuContext{"1.2.3", {}, {}, nullptr}));
  show_about_dialog(app);
  show_about_dialog(app);
  ASSERT_EQ(fakes.dialogs->shown.size(), 2u);
  // The fake records a dialog as its title and body joined by a colon and a space.
  EXPECT_EQ(fakes.dialogs->shown[0],
            "About Kestrum Agorix: " + about_body("1.2.3", context::deployment::kApiBase));
  // The environment is spelled out here while the body above follows kApiBase, so this check holds
  // only for a build whose environment is local.
  EXPECT_EQ(logs.count("Showing about dialog for environment: local with version: 1.2.3",
                       log::Level::Info),
            2u);
}

// Members are built in this order and destroyed in reverse: the log capture is in place before the
// app exists, and the fakes that supply the app's bundle outlive it.
struct LogFolder : ::testing::Test {
  fakes::LogCapture logs;
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  fs::path root = fs::path(::testing::TempDir()) / "log-folder";

  LogFolder() {
    // The folder name is fixed, so leftovers of an interrupted run are cleared before a test
    // relies on what is missing.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~LogFolder() override { fs::remove_all(root); }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
      if (e.level == log::Level::Error) out.push_back(e.message);
    return out;
  }
};

// An existing subfolder named after the app identifier wins over the log directory itself; with
// neither present, the log directory is created with its parents, without the subfolder.
TEST_F(LogFolder, OpensTheIdentifierSubfolderTheDirectoryOrCreatesIt) {
  const std::string id(context::deployment::kAppIdentifier);
  struct Case {
    std::string name;
    std::vector<fs::path> existing;
    fs::path log_directory;
    fs::path opened;
  };
  const std::vector<Case> cases = {
      {"subfolder", {"a/logs/" + id}, "a/logs", "a/logs/" + id},
      {"directory", {"b/logs"}, "b/logs", "b/logs"},
      {"missing with parents", {}, "c/x/y/logs", "c/x/y/logs"},
  };
  for (const auto& c : cases) {
    for (const auto& dir : c.existing) fs::create_directories(root / dir);
    // All rows share one app and one set of fakes, so both records are emptied for the exact
    // checks below to see this row alone.
    fakes.opener->opened.clear();
    logs.clear();
    open_logs_directory(app, Result<fs::path>(root / c.log_directory));
    ASSERT_EQ(fakes.opener->opened.size(), 1u) << c.name;
    EXPECT_EQ(fakes.opener->opened[0], (root / c.opened).string()) << c.name;
    EXPECT_TRUE(fs::is_directory(root / c.opened)) << c.name;
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Opening logs directory"})) << c.name;
  }
}

TEST_F(LogFolder, FailuresAreLoggedAndNothingIsOpened) {
  // A regular file cannot have children, so creating file/logs must fail.
  std::ofstream(root / "file") << "x";
  open_logs_directory(app, Result<fs::path>(root / "file" / "logs"));
  open_logs_directory(app, Result<fs::path>(Err(std::string("no home"))));
  EXPECT_TRUE(fakes.opener->opened.empty());
  auto lines = errors();
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefix is compared because the rest is the reason for the failure. The second line
  // leaves out its reason, "no home".
  EXPECT_TRUE(lines[0].starts_with("Failed to create logs directory: ")) << lines[0];
  EXPECT_EQ(lines[1], "Could not determine app log directory");

  fakes.opener->fail = "no file manager";
  open_logs_directory(app, Result<fs::path>(root));
  // The fake records the path even when it is told to fail, so one entry here means one attempt,
  // not a success.
  EXPECT_EQ(fakes.opener->opened.size(), 1u);
  EXPECT_EQ(errors().back(), "Failed to open logs directory: no file manager");
}

}  // namespace
}  // namespace desktop::system_tray
