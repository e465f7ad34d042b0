// The real program under Xvfb in the local build: its main window loads the fake web
// application, whose page calls commands and posts the answers back here; a second launch is
// handed to the running copy and ends with 0.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "context/deployment.h"
#include "fakes/fake_service.h"

extern char** environ;

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

int local_port() {
  std::string_view url = context::deployment::kWebAppUrl;  // http://localhost:PORT/
  auto colon = url.rfind(':');
  return std::atoi(std::string(url.substr(colon + 1)).c_str());
}

class Program {
 public:
  explicit Program(const fs::path& state_dir) {
    std::string binary = std::string(DESKTOP_BINARY_DIR) + "/kestrum";
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("XDG_STATE_HOME=")) env_text.emplace_back(entry);
    }
    env_text.push_back("XDG_STATE_HOME=" + state_dir.string());
    env_text.push_back("KESTRUM_DISABLE_LOG_UPLOAD=1");
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, env.data()) != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status, or nothing when it is still running after `timeout`.
  std::optional<int> wait(std::chrono::seconds timeout) {
    auto waiter = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      waitpid(pid, &status, 0);
      return status;
    });
    if (waiter.wait_for(timeout) != std::future_status::ready) {
      kill(pid_, SIGKILL);
      waiter.wait();
      exited_ = true;
      return std::nullopt;
    }
    exited_ = true;
    int status = waiter.get();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void stop() {
    if (pid_ > 0 && !exited_) kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

TEST(Startup, ThePageReachesTheDispatcherAndASecondLaunchIsForwarded) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fakes::FakeService service;
  ASSERT_TRUE(service.start(local_port())) << "port " << local_port() << " is taken";
  auto state_dir = fs::temp_directory_path() / ("kestrum-e2e-" + std::to_string(getpid()));
  fs::create_directories(state_dir);

  Program first(state_dir);
  ASSERT_TRUE(first.started());
  auto loaded = service.wait_for("loaded", std::chrono::seconds(90));
  ASSERT_TRUE(loaded) << service.reports().dump();

  auto reports = service.reports();
  EXPECT_EQ(
      reports["get_capture_state"],
      (json{{"ok", true},
            {"value", {{"is_capturing", false}, {"meeting_id", nullptr}, {"mode", nullptr}}}}));
  EXPECT_EQ(reports["trigger_update"],
            (json{{"ok", false},
                  {"value", "command trigger_update is not available: updates is not built yet"}}));
  EXPECT_EQ(reports["no_such_command"],
            (json{{"ok", false}, {"value", "Command no_such_command not allowed by ACL"}}));

  Program second(state_dir);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0);

  first.stop();
  EXPECT_TRUE(first.wait(std::chrono::seconds(30)).has_value());
  std::error_code ec;
  fs::remove_all(state_dir, ec);
}

}  // namespace
}  // namespace desktop
