// scripts/run as a new user meets it on a machine with no display, audio server or session bus:
// it starts its own, the console loads signed in, the run starts a notes capture itself, and the
// sample meeting it plays comes back as transcript lines, live on the page and saved by the
// service, each on the channel of its side; the console's other buttons answer clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "e2e/local_run.h"
#include "e2e/program.h"
#include "fakes/test_paths.h"
#include "lib/main_window.h"

namespace desktop::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(LocalRun, HeadlessRunTranscribesTheSampleMeetingOnTheConsole) {
  const auto sample = sample_meeting();
  ASSERT_FALSE(sample.empty());
  if (!sample_meeting_tools() || run_command("command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "the run's tools are missing (scripts/setup installs them)";

  const auto dir =
      std::filesystem::temp_directory_path() / ("local-run-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "home");
  const auto output = dir / "run.out";
  Process run({"setsid", fakes::source_dir() + "/scripts/run"}, headless_shell(dir / "home"),
              output);
  ASSERT_TRUE(run.started());
  StopAtEnd stop_at_end{run};

  // The one line saying what it started, and the display it runs on.
  std::string display;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  const std::regex on_xvfb(
      "Started its own display \\(Xvfb (:[0-9]+), where the program runs\\), session bus and "
      "audio server");
  while (std::chrono::steady_clock::now() < deadline && display.empty()) {
    std::smatch m;
    auto text = read_text(output);
    if (std::regex_search(text, m, on_xvfb))
      display = m[1];
    else
      std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(display.empty()) << read_text(output);

  auto loaded = wait_console(
      [](const json& s) { return s.contains("buttons") && s["signedIn"].is_string(); }, 90s);
  ASSERT_TRUE(loaded) << "the console never loaded signed in\n" << read_text(output);

  // Clicks go where the page says its buttons are: the window sits at the screen's corner (no
  // window manager), the menu bar above the page.
  const int top = lib::kMainWindowHeight - (*loaded)["viewport"]["height"].get<int>();
  auto click = [&](const std::string& button) {
    const auto& at = (*loaded)["buttons"][button];
    const int x = int(at["x"].get<double>()), y = top + int(at["y"].get<double>());
    return run_command("DISPLAY=" + display + " xdotool mousemove --sync " + std::to_string(x) +
                       " " + std::to_string(y) + " click 1");
  };
  // Nobody clicks on its own display: the run starts notes itself.
  auto capturing = wait_console([](const json& s) { return s.value("capturing", false); }, 60s);
  ASSERT_TRUE(capturing) << "no capture started: " << console_state().value_or(json()).dump();
  EXPECT_EQ((*capturing)["mode"], "notes");

  // The sample meeting lasts about 17 s; the stop saves what the last periodic save left.
  auto heard =
      wait_console([&](const json& s) { return missing(sample, s["lines"]).empty(); }, 60s);
  auto last = heard ? *heard : console_state().value_or(json::object());
  for (const auto& line : missing(sample, last["lines"]))
    ADD_FAILURE() << "not on the page: " << line;
  // Paused and resumed, the same meeting goes on.
  ASSERT_EQ(click("pause"), 0);
  EXPECT_TRUE(wait_console(
      [](const json& s) { return s.value("paused", false) && !s.value("capturing", true); }, 30s))
      << console_state().value_or(json()).dump();
  ASSERT_EQ(click("resume"), 0);
  auto resumed = wait_console(
      [](const json& s) { return !s.value("paused", true) && s.value("capturing", false); }, 30s);
  ASSERT_TRUE(resumed) << console_state().value_or(json()).dump();
  EXPECT_EQ((*resumed)["meetingId"], (*capturing)["meetingId"]);
  ASSERT_EQ(click("stop"), 0);
  auto saved = wait_console(
      [&](const json& s) {
        return !s.value("capturing", true) && missing(sample, s["saved"]).empty();
      },
      60s);
  if (saved) last = *saved;
  for (const auto& line : missing(sample, last["saved"])) ADD_FAILURE() << "not saved: " << line;
  // Each line once, on its own side: the far side's echo stays out of the microphone's lines.
  for (const auto& want : sample) {
    auto count = std::count_if(last["lines"].begin(), last["lines"].end(), [&](const json& l) {
      return lower_words(l.value("text", "")) == lower_words(want.text);
    });
    EXPECT_EQ(count, 1) << want.text << " in " << last["lines"].dump();
  }
  EXPECT_GT(last.value("levelEvents", 0), 0) << "no level meter events reached the page";
  EXPECT_NE(last["inputs"].dump().find("VirtualMic"), std::string::npos) << last["inputs"].dump();

  const auto shot = fakes::binary_dir() + "/local_run_console.png";
  EXPECT_EQ(run_command("DISPLAY=" + display + " import -window root '" + shot + "'"), 0);

  // The other two modes start and stop from their buttons.
  for (const std::string mode : {"chat", "voice"}) {
    ASSERT_EQ(click(mode), 0);
    auto started = wait_console(
        [&](const json& s) { return s.value("capturing", false) && s["mode"] == mode; }, 30s);
    EXPECT_TRUE(started) << mode << ": " << console_state().value_or(json()).dump();
    ASSERT_EQ(click("stop"), 0);
    EXPECT_TRUE(wait_console([](const json& s) { return !s.value("capturing", true); }, 30s))
        << mode << ": " << console_state().value_or(json()).dump();
  }

  // Ctrl-C's way out: the program ends through its exit, the services after it.
  run.stop();
  EXPECT_EQ(run.wait(60s), std::optional<int>(130)) << read_text(output);
  const auto log = read_text(dir / "home/.local/state" /
                             std::string(context::deployment::kAppIdentifier) / "logs/kestrum");
  EXPECT_EQ(log.find("blank-screen"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace desktop::e2e
