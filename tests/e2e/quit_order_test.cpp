// Quitting while a capture runs, through the real shell, main loop and process end (the
// quit_order helper): the capture is stopped before the logs are flushed, and the exit ends the
// process with 0 once the overlay's time limit has run out, though the overlay lock stays held.
// And the real program, signed in: the exit's own flush line reaches the service before the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "fakes/fake_service.h"
#include "fakes/test_paths.h"

extern char** environ;

namespace desktop {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
namespace fs = std::filesystem;

struct Step {
  Ms at;
  std::string name;
};

struct Ended {
  int status = 0;
  Ms at{};  // when the parent saw the process end, on the same steady clock as the steps
};

Ms steady_now() {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch());
}

// Runs the helper with its standard output in `out`; nothing when it has not ended by `limit`
// (it is killed then).
std::optional<Ended> run_helper(const fs::path& out, std::chrono::seconds limit) {
  std::string binary = fakes::binary_dir() + "/quit_order";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {binary.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << binary;
    return std::nullopt;
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ADD_FAILURE() << "pidfd_open failed";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  pollfd ready{pidfd, POLLIN, 0};
  int polled = poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
  Ms seen = steady_now();
  close(pidfd);
  if (polled <= 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (polled <= 0) return std::nullopt;
  return Ended{status, seen};
}

// The helper's "MILLISECONDS NAME" lines; anything else that reached its output is skipped.
std::vector<Step> read_steps(const fs::path& out) {
  std::vector<Step> steps;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long long ms = 0;
    std::string name;
    if (fields >> ms && std::getline(fields >> std::ws, name)) steps.push_back({Ms(ms), name});
  }
  return steps;
}

TEST(QuitOrder, QuittingDuringACaptureStopsItBeforeTheFlushAndEndsWithZeroWithinTheBounds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  auto out = fs::temp_directory_path() / ("quit-order-" + std::to_string(getpid()) + ".out");
  // Generous: WebKit's first start on a loaded machine is slow. The bounds are checked below.
  auto ended = run_helper(out, 120s);
  auto steps = read_steps(out);
  fs::remove(out);
  std::string transcript;
  for (const auto& step : steps)
    transcript += std::to_string(step.at.count()) + " " + step.name + "\n";
  ASSERT_TRUE(ended) << "still running after 120 s:\n" << transcript;
  ASSERT_TRUE(WIFEXITED(ended->status)) << transcript;
  EXPECT_EQ(WEXITSTATUS(ended->status), 0) << transcript;

  std::vector<std::string> names;
  std::map<std::string, Ms> at;
  for (const auto& step : steps) {
    if (step.name.starts_with("warn ")) continue;
    names.push_back(step.name);
    at.emplace(step.name, step.at);
  }
  ASSERT_EQ(names,
            (std::vector<std::string>{
                "page loaded", "close requested", "quit confirmation", "capture stop started",
                "capture stop finished", "keep-awake off", "emitter stop", "log flush started",
                "log flush finished", "overlay terminate started", "process end"}))
      << transcript;
  // Neither step was cut off by its limit; the flush's answer needed the main loop, so the
  // exit kept the loop serving while it waited.
  EXPECT_EQ(transcript.find("Timed out while stopping capture"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("Timed out while flushing"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("warn Timed out while sending Pelda terminate on exit"),
            std::string::npos)
      << transcript;

  // The held overlay lock costs its 5 s limit and no more than a loaded machine's slack.
  EXPECT_GE(at["process end"] - at["overlay terminate started"], 5s) << transcript;
  EXPECT_GE(ended->at - at["overlay terminate started"], 5s) << transcript;
  EXPECT_LT(ended->at - at["quit confirmation"], 20s) << transcript;
}

// Signs in the way the web application does, by its session cookie, then reports.
constexpr const char* kSignedInPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Signed in</title></head>
<body><div id="root"><h1>Signed in</h1></div>
<script>
  document.cookie = 'kestrumToken=e2e-session-31; path=/; max-age=3600';
  fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                     body: JSON.stringify({ name: 'signed in', answer: { ok: true } }) });
</script>
</body></html>)HTML";

TEST(QuitOrder, ASignedInExitUploadsItsFlushLineBeforeEndingWithZero) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, 120s))
      << "port " << e2e::local_port() << " stayed taken";
  service.set_page(kSignedInPage);
  auto state_dir = fs::temp_directory_path() / ("kestrum-e2e-quit-" + std::to_string(getpid()));
  fs::create_directories(state_dir);

  e2e::Process program({fakes::binary_dir() + "/kestrum"},
                       e2e::environment_with({"XDG_STATE_HOME=" + state_dir.string(),
                                              "KESTRUM_DISABLE_LOG_UPLOAD=0"}));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(service.wait_for("signed in", 90s)) << service.reports().dump();
  program.stop();  // SIGTERM: the ordinary exit
  EXPECT_EQ(program.wait(30s), 0);

  std::vector<fakes::RecordedRequest> uploads;
  for (auto& r : service.requests())
    if (r.method == "POST" && r.path == "/api/logs/app") uploads.push_back(std::move(r));
  ASSERT_FALSE(uploads.empty());
  const auto& last = uploads.back();
  EXPECT_EQ(last.header("Authorization"), "Bearer e2e-session-31");
  EXPECT_NE(last.body.find("[desktop_lib][INFO] 🛑 Flushing cloud logs before exit..."),
            std::string::npos)
      << last.body;

  std::ifstream log(state_dir / std::string(context::deployment::kAppIdentifier) / "logs" /
                    "kestrum");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("✅ Cloud logs flushed successfully"), std::string::npos);
  std::error_code ec;
  fs::remove_all(state_dir, ec);
}

}  // namespace
}  // namespace desktop
