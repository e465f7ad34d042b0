// The real program in the local build driven only through its automation bridge on 127.0.0.1:
// health, scripts that return and throw, one interrupted by a navigation, a reload, a screenshot,
// and the page's callback for a request that is not pending.
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>

#include "e2e/program.h"
#include "fakes/fake_service.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits until the main window shows a document without the old one's mark, asking with short
// waits: a script handed to a document that is being replaced is lost with it.
bool new_document(const e2e::BridgeClient& bridge, const std::string& mark) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  const std::string ask = "return document.readyState + ' ' + String(!!window." + mark + ")";
  while (bridge.execute(ask, 500).body != R"({"result":"complete false"})") {
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

TEST(AutomationBridge, DrivesTheProgramThroughLoopbackOnly) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, 120s))
      << "port " << e2e::local_port() << " stayed taken";
  auto state_dir = fs::temp_directory_path() / ("kestrum-e2e-bridge-" + std::to_string(getpid()));
  fs::create_directories(state_dir);
  auto program = e2e::start_program(state_dir);
  ASSERT_TRUE(program.started());

  e2e::BridgeClient bridge;
  ASSERT_TRUE(bridge.wait_ready(90s))
      << "nothing answers on port " << context::deployment::kWebdriverPort;
  auto health = bridge.health();
  EXPECT_EQ(health.body,
            fmt::format(R"({{"status":"ok","port":{}}})", context::deployment::kWebdriverPort));
  ASSERT_TRUE(bridge.wait_loaded(90s));

  EXPECT_EQ(bridge.execute("return 1 + 1").body, R"({"result":"2"})");
  auto thrown = bridge.execute("throw new Error('boom')");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, R"({"error":"Error: boom"})");

  // A script that never settles is pending once a later one sees its mark.
  auto stuck = std::async(std::launch::async, [&] {
    return bridge.execute("window.__stuck = true; await new Promise(function () {})");
  });
  while (bridge.execute("return String(!!window.__stuck)").body != R"({"result":"true"})") {
  }
  auto moved = bridge.navigate(std::string(context::deployment::kWebAppUrl));
  EXPECT_EQ(moved.body, R"({"status":"ok"})");
  auto interrupted = stuck.get();
  EXPECT_EQ(interrupted.status, 500);
  EXPECT_EQ(interrupted.body, R"({"error":"Navigation interrupted"})");
  ASSERT_TRUE(new_document(bridge, "__stuck"));

  ASSERT_EQ(bridge.execute("window.__reloaded = true").status, 200);
  EXPECT_EQ(bridge.reload().body, R"({"status":"ok"})");
  ASSERT_TRUE(new_document(bridge, "__reloaded"));
  auto shot = bridge.screenshot();
  EXPECT_EQ(shot.status, 500);
  EXPECT_EQ(shot.body, R"({"error":"Native screenshots only supported on macOS"})");

  auto refused = bridge.execute(
      "await window.__WEBDRIVER__._sendCallback('not-pending', 'x', null);"
      "return window.__WEBDRIVER__.consoleLogs.slice(-1)[0].message");
  EXPECT_EQ(refused.body,
            R"({"result":"[webdriver] Failed to send callback: Unknown request ID: not-pending"})");

  program.stop();
  EXPECT_EQ(program.wait(30s), 0);
  std::ifstream log(state_dir / std::string(context::deployment::kAppIdentifier) / "logs" /
                    "kestrum");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Webdriver enabled for environment: local"), std::string::npos);
  EXPECT_NE(text.find("HTTP server listening on 127.0.0.1:" +
                      std::to_string(context::deployment::kWebdriverPort)),
            std::string::npos);
  EXPECT_NE(text.find("Received callback for unknown request: not-pending"), std::string::npos);
  std::error_code ec;
  fs::remove_all(state_dir, ec);
}

// What each descriptor of a process refers to ("socket:[123]", "pipe:[45]", a path).
std::map<int, std::string> descriptor_targets(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) out[std::atoi(entry.path().filename().c_str())] = target.string();
  }
  return out;
}

// Every process below `root`.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The web view's processes start after the automation server listens and after the log file is
// open; none of them holds a socket, pipe or file of the program's.
TEST(AutomationBridge, TheWebViewsProcessesInheritNoDescriptorOfTheProgram) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, 120s))
      << "port " << e2e::local_port() << " stayed taken";
  auto state_dir = fs::temp_directory_path() / ("kestrum-e2e-fds-" + std::to_string(getpid()));
  fs::create_directories(state_dir);
  auto program = e2e::start_program(state_dir);
  ASSERT_TRUE(program.started());
  e2e::BridgeClient bridge;
  ASSERT_TRUE(bridge.wait_ready(90s));
  ASSERT_TRUE(bridge.wait_loaded(90s));
  // A new document in a new web process, after everything of the program is open.
  ASSERT_EQ(bridge.reload().status, 200);
  ASSERT_TRUE(bridge.wait_loaded(90s));

  // What the program opened itself: not what it got from here (its standard streams and what
  // the test's own environment passes down), nor devices and anonymous inodes.
  std::set<std::string> given;
  for (const auto& [fd, target] : descriptor_targets(getpid())) given.insert(target);
  std::set<std::string> own;
  for (const auto& [fd, target] : descriptor_targets(program.pid()))
    if (fd > 2 && !given.count(target) && !target.starts_with("/dev/") &&
        !target.starts_with("anon_inode:"))
      own.insert(target);
  ASSERT_FALSE(own.empty());
  auto children = descendants(program.pid());
  ASSERT_FALSE(children.empty());
  for (pid_t child : children) {
    for (const auto& [fd, target] : descriptor_targets(child))
      EXPECT_EQ(own.count(target), 0u)
          << "process " << child << " holds " << target << " as " << fd;
  }
  program.stop();
  EXPECT_EQ(program.wait(30s), 0);
  std::error_code ec;
  fs::remove_all(state_dir, ec);
}

}  // namespace
}  // namespace desktop
