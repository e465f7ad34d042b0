// The real program under Xvfb in the local build: its main window loads the fake web
// application, whose page calls commands and posts the answers back here; a second launch is
// handed to the running copy and ends with 0, even without a display; SIGTERM ends the first one
// through the ordinary exit, logs written out.
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "fakes/fake_service.h"
#include "fakes/test_paths.h"

namespace desktop {
namespace {

using e2e::local_port;
using e2e::start_program;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(Startup, ThePageReachesTheDispatcherAndASecondLaunchIsForwarded) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, std::chrono::seconds(120)))
      << "port " << local_port() << " stayed taken";
  auto state_dir = fs::temp_directory_path() / ("kestrum-e2e-" + std::to_string(getpid()));
  fs::create_directories(state_dir);

  auto first = start_program(state_dir);
  ASSERT_TRUE(first.started());
  auto loaded = service.wait_for("loaded", std::chrono::seconds(90));
  ASSERT_TRUE(loaded) << service.reports().dump();

  auto reports = service.reports();
  EXPECT_EQ(
      reports["get_capture_state"],
      (json{{"ok", true},
            {"value", {{"is_capturing", false}, {"meeting_id", nullptr}, {"mode", nullptr}}}}));
  // The fake service offers nothing newer.
  EXPECT_EQ(reports["trigger_update"], (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(reports["no_such_command"],
            (json{{"ok", false}, {"value", "Command no_such_command not allowed by ACL"}}));

  // Without a display, as from another session's terminal: the session bus alone carries the
  // arguments over, and the toolkit never starts in the second copy.
  auto env = e2e::environment_with(
      {"XDG_STATE_HOME=" + state_dir.string(), "KESTRUM_DISABLE_LOG_UPLOAD=1"});
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY=");
  });
  e2e::Process second({fakes::binary_dir() + "/kestrum", "kestrum://open"}, env);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0);

  first.stop();
  EXPECT_EQ(first.wait(std::chrono::seconds(30)), 0);
  std::ifstream log(state_dir / std::string(context::deployment::kAppIdentifier) / "logs" /
                    "kestrum");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Main window created and brought to foreground"), std::string::npos);
  EXPECT_NE(text.find("🛑 App exit requested - disabling keep-awake"), std::string::npos);
  std::error_code ec;
  fs::remove_all(state_dir, ec);
}

}  // namespace
}  // namespace desktop
