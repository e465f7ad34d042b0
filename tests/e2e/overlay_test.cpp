// The companion overlay beside the real program in the local build. The fake service has the
// user's preference and the feature flag on, so the program launches the stand-in from
// <build>/binaries at start-up and greets it; the page's switch ends and relaunches it, the link
// relaunches one killed behind its back, the companion's actions reach the page and the
// program's own listener, and the exit ends it.
#include <signal.h>
#include <unistd.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.h"
#include "fakes/companion.h"
#include "fakes/fake_service.h"
#include "fakes/test_paths.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parent's id from /proc/PID/stat ("pid (name) state ppid ...").
pid_t parent_of(pid_t pid) {
  auto stat = read(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

bool gone(pid_t pid) {
  return !fs::exists(fs::path("/proc") / std::to_string(pid));
}

TEST(Overlay, TheCompanionFollowsTheSwitchTheLinkAndTheExit) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, 120s)) << "port " << e2e::local_port();
  // The preference is read with the web application's session, so start-up waits for the page.
  service.sign_in("overlay-session");
  fakes::PrivateRuntimeDir runtime_dir;
  auto dir = fs::temp_directory_path() / ("kestrum-overlay-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "state");
  e2e::Process program({fakes::binary_dir() + "/kestrum"},
                       e2e::environment_with({"XDG_STATE_HOME=" + (dir / "state").string(),
                                              "KESTRUM_DISABLE_LOG_UPLOAD=1",
                                              "XDG_RUNTIME_DIR=" + runtime_dir.path().string()}),
                       dir / "program.out");
  ASSERT_TRUE(program.started());
  auto log = [&] {
    return read(dir / "state" / std::string(context::deployment::kAppIdentifier) / "logs" /
                "kestrum");
  };
  auto standin = fakes::CompanionStandIn::attach(runtime_dir.path());
  const auto hello = fmt::format(R"({{"pid":{},"type":"pid"}})", program.pid());
  const std::string idle = R"({"type":"state_update","state":"crescentIdle"})";
  auto greeted = [&] {
    auto lines = standin->journal();
    return lines.size() >= 2 && lines[0] == hello && lines[1] == idle;
  };
  auto seen = [&] { return ::testing::PrintToString(standin->journal()) + "\n" + log(); };
  // A stand-in other than `old` that the program has greeted.
  auto new_standin = [&](pid_t old) {
    std::optional<pid_t> now;
    bool ok = eventually(
        [&] {
          now = standin->serving_pid();
          return now && *now != old && greeted();
        },
        90s);
    return ok ? *now : pid_t{-1};
  };

  auto first = new_standin(0);
  ASSERT_GT(first, 0) << seen();
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(fs::read_symlink(fs::path("/proc") / std::to_string(first) / "exe"),
                             fs::path(fakes::binary_dir()) / "binaries" / "KestrumNative", ec));
  EXPECT_EQ(parent_of(first), program.pid());

  // The page's switch: off ends the companion, on launches a new one.
  ASSERT_TRUE(service.wait_for("loaded", 90s)) << service.reports().dump();
  service.queue_command("off", "pelda_set_enabled", {{"enabled", false}});
  EXPECT_EQ(service.wait_for("off", 30s), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(eventually([&] { return gone(first); }, 30s)) << seen();
  service.queue_command("on", "pelda_set_enabled", {{"enabled", true}});
  EXPECT_EQ(service.wait_for("on", 30s), (json{{"ok", true}, {"value", nullptr}}));
  auto second = new_standin(first);
  ASSERT_GT(second, 0) << seen();

  // Killed behind the program's back: the link launches it again after its failed reconnects.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  auto third = new_standin(second);
  ASSERT_GT(third, 0) << seen();
  EXPECT_NE(log().find("relaunching pelda process (attempt 1/10)"), std::string::npos);

  // The companion's actions: a meeting to open reaches the page, a dismiss the program's own
  // listener; each writes the capture's state back.
  service.queue_listen("listening", "navigate_to_url");
  ASSERT_TRUE(service.wait_for("listening", 30s)) << service.reports().dump();
  EXPECT_EQ(standin->control(R"(send {"type":"action","action":"open_meeting","meetingId":"m 1"})"),
            "ok");
  auto navigated = service.wait_for("event:navigate_to_url", 30s);
  ASSERT_TRUE(navigated) << service.reports().dump();
  ASSERT_EQ((*navigated)["value"].size(), 1u) << navigated->dump();
  const auto& navigation = (*navigated)["value"][0];
  EXPECT_EQ(navigation["url"], "/meetings/m%201") << navigation.dump();
  EXPECT_TRUE(navigation["intentId"].get<std::string>().starts_with("nav-")) << navigation.dump();
  ASSERT_TRUE(standin->wait_for_lines(3, 30s)) << seen();
  EXPECT_EQ(standin->control(R"(send {"type":"action","action":"dismiss"})"), "ok");
  ASSERT_TRUE(standin->wait_for_lines(4, 30s)) << seen();
  EXPECT_EQ(standin->journal(), (std::vector<std::string>{hello, idle, idle, idle}));

  // Quitting ends the companion too.
  program.stop();
  EXPECT_EQ(program.wait(60s), 0) << seen();
  EXPECT_TRUE(eventually([&] { return gone(third); }, 30s)) << seen();
  auto text = log();
  EXPECT_NE(text.find("✅ Pelda terminate signal sent"), std::string::npos);
  EXPECT_NE(text.find("[PeldaIPC] Focused main window"), std::string::npos);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace desktop
