// scripts/run when its speech server dies during notes: the program retries without a word to
// the page, then gives up and stops notes; the console and the terminal say so at once, within
// the wait the README gives. With the speech server back, notes started again save and print
// the next line.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "e2e/local_run.h"
#include "e2e/program.h"
#include "fakes/child_processes.h"
#include "fakes/test_paths.h"

namespace desktop::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The README's "about two and a half minutes": nine waits of 5, 8, 13 and six of 21 s (152 s)
// between the ten failed connections, then the stop reaches the page.
constexpr auto kToldWithin = 170s;
constexpr std::string_view kStopped = "Notice: Notes stopped, not from this page";

std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
  return argv;
}

// The speech server the run started: its pid and its command line.
std::optional<std::pair<pid_t, std::vector<std::string>>> speech_server(const std::string& home) {
  for (pid_t pid : fakes::processes_with_environment("HOME=" + home)) {
    auto argv = command_line(pid);
    if (!argv.empty() && fs::path(argv[0]).filename() == "fake_speech_server")
      return std::make_pair(pid, argv);
  }
  return std::nullopt;
}

bool gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
  return true;
}

// Waits until the run's output holds `text` after `from`; answers where it begins.
std::optional<std::size_t> wait_output(const fs::path& output, std::string_view text,
                                       std::size_t from, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    auto shown = read_text(output);
    if (auto at = shown.find(text, from); at != std::string::npos) return at;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

TEST(LocalRunOutage, ASpeechServerLostDuringNotesIsToldAndNotesGoOnOnceItIsBack) {
  if (!sample_meeting_tools())
    GTEST_SKIP() << "the run's tools are missing (scripts/setup installs them)";
  const fs::path dir = fs::temp_directory_path() / ("local-run-outage-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  const std::string home = (dir / "home").string();
  const fs::path output = dir / "run.out";
  Process run({"setsid", fakes::source_dir() + "/scripts/run"}, headless_shell(home), output);
  ASSERT_TRUE(run.started());
  std::optional<Process> restarted;
  StopAtEnd stop_at_end{run};

  // Notes as the run starts them, the sample meeting playing.
  auto hearing = wait_console(
      [](const json& s) { return s.value("capturing", false) && s.value("hearing", false); }, 150s);
  ASSERT_TRUE(hearing) << read_text(output);
  auto server = speech_server(home);
  ASSERT_TRUE(server) << "no speech server of the run";
  ASSERT_EQ(kill(server->first, SIGKILL), 0);
  const auto lost_at = std::chrono::steady_clock::now();
  for (auto deadline = lost_at + 10s; !gone(server->first);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the speech server did not end";
    std::this_thread::sleep_for(50ms);
  }
  const std::size_t before = read_text(output).size();

  // Told on the page once the program tells it, and in the terminal beside the saved lines.
  auto told = wait_console(
      [](const json& s) {
        for (const auto& n : s["notices"])
          if (n.get<std::string>().starts_with("Notes stopped, not from this page")) return true;
        return false;
      },
      kToldWithin);
  ASSERT_TRUE(told) << "not told within " << kToldWithin.count()
                    << " s: " << console_state().value_or(json()).dump() << "\n"
                    << read_text(output);
  EXPECT_FALSE((*told)["capturing"].get<bool>());
  auto printed = wait_output(output, kStopped, before, 10s);
  ASSERT_TRUE(printed) << read_text(output);

  // Back, and notes started again from the console: the next line is saved and printed.
  restarted.emplace(server->second, environment_with({}),
                    fs::path(fakes::binary_dir()) / "run-logs/fake_speech_server.log");
  ASSERT_TRUE(restarted->started());
  BridgeClient bridge;
  const std::string click =
      "var b = document.getElementById('start'); if (!b || b.disabled) return 'not ready'; "
      "b.click(); return 'clicked'";
  bool clicked = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !clicked && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(500ms))
    clicked = bridge.execute(click).body == R"({"result":"clicked"})";
  ASSERT_TRUE(clicked) << console_state().value_or(json()).dump();
  // A line of the new meeting: the first one's last save may come only now.
  const auto first_meeting = (*hearing)["meetingId"];
  auto saved = wait_console(
      [&](const json& s) {
        return s.value("capturing", false) && s["meetingId"] != first_meeting &&
               !s["saved"].empty();
      },
      120s);
  ASSERT_TRUE(saved) << "nothing saved after the speech server came back: "
                     << console_state().value_or(json()).dump() << "\n"
                     << read_text(output);
  const std::string line = (*saved)["saved"][0].get<std::string>();
  EXPECT_TRUE(wait_output(output, "): " + line + "\n", *printed, 10s))
      << "\"" << line << "\" not printed\n"
      << read_text(output);

  run.stop();
  EXPECT_EQ(run.wait(90s), std::optional<int>(130)) << read_text(output);
  restarted->stop();
  EXPECT_TRUE(restarted->wait(10s));
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace desktop::e2e
