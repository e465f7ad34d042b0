// The real program while the web engine's own processes die under it: the network process
// killed in the middle of a meeting costs no save, and a killed page process brings the page
// back showing the capture as it runs, also one killed as it starts, until repeated kills end on
// the offline fallback page.
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fakes/meeting_script.h"
#include "e2e/meeting_session.h"
#include "e2e/program.h"
#include "fakes/child_processes.h"
#include "fakes/fake_service.h"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using fakes::children_named;
constexpr std::string_view kNetworkProcess = fakes::kNetworkProcessName;
constexpr std::string_view kWebProcess = fakes::kWebProcessName;

// Kills every such child of `parent` with SIGKILL; how many there were.
std::size_t kill_children(pid_t parent, std::string_view name) {
  auto pids = children_named(parent, name);
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  return pids.size();
}

// Waits until `parent` runs a child of that name other than those in `gone`.
bool wait_for_new_child(pid_t parent, std::string_view name, const std::vector<pid_t>& gone,
                        std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t pid : children_named(parent, name))
      if (std::find(gone.begin(), gone.end(), pid) == gone.end()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

using e2e::occurrences;
using e2e::program_log;

bool answered(const std::vector<fakes::SpeechConnectionRecord>& connections,
              const e2e::Spoken& line) {
  for (const auto& c : connections)
    for (const auto& r : c.recognised)
      if (r.transcript == line.text && r.channel == e2e::channel_of(line)) return true;
  return false;
}

// Waits a while for the speech server to answer every line of the meeting; the lines it
// answered (a loaded machine may cost its recogniser one).
std::vector<const e2e::Spoken*> answered_lines(e2e::MeetingSession& session,
                                               const e2e::Meeting& meeting) {
  session.speech->wait(
      [&](const auto& connections) {
        return std::all_of(meeting.lines.begin(), meeting.lines.end(),
                           [&](const auto& line) { return answered(connections, line); });
      },
      30s);
  std::vector<const e2e::Spoken*> out;
  const auto connections = session.speech->connections();
  for (const auto& line : meeting.lines)
    if (answered(connections, line)) out.push_back(&line);
  return out;
}

// The transcript the service holds has every answered line once and nothing else, and the last
// save was answered with success.
void expect_saved_once(e2e::MeetingSession& session, const std::vector<const e2e::Spoken*>& lines) {
  const auto held = e2e::stored_segments(session.service);
  int last_status = -1;  // the last save's answer; 0 when it had none
  for (const auto& r : session.service.requests())
    if (e2e::is_transcript_save(r)) last_status = r.answered ? int(*r.answered) : 0;
  for (const auto* line : lines) {
    auto saved = std::count_if(held.begin(), held.end(), [&](const json& s) {
      return s["channel"]["alternatives"][0]["transcript"] == line->text &&
             s["channel_index"][0] == e2e::channel_of(*line);
    });
    EXPECT_EQ(saved, 1) << line->text;
  }
  EXPECT_EQ(held.size(), lines.size());
  EXPECT_EQ(last_status / 100, 2) << "the final save failed (" << last_status << ")";
  const auto log = program_log(session.dir);
  EXPECT_EQ(occurrences(log, "Max retry attempts"), 0u);
  EXPECT_EQ(occurrences(log, "Failed to save transcript"), 0u);
}

// Lines of the meeting that begin after `seconds` on its timeline.
std::size_t lines_after(const std::vector<const e2e::Spoken*>& lines, double seconds) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const e2e::Spoken* line) { return line->start > seconds; });
}

const e2e::Meeting& the_meeting() {
  static const e2e::Meeting meeting = e2e::make_meeting();
  return meeting;
}

TEST(EngineFaults, TheNetworkProcessKilledMidMeetingCostsNoSegment) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  const auto& meeting = the_meeting();
  if (!meeting.ok()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  e2e::MeetingSession session;
  const auto failed = session.start(meeting, "kestrum-e2e-network-process-");
  ASSERT_TRUE(failed.empty()) << failed;
  session.keep_dir = true;  // until it passed
  const pid_t program = session.program->pid();

  // Halfway through, while saves go on every few seconds.
  std::size_t killed = 0;
  bool tried = false;
  ASSERT_TRUE(e2e::play_meeting(meeting, [&](double seconds) {
    if (!tried && seconds >= meeting.seconds() / 2) {
      tried = true;
      killed = kill_children(program, kNetworkProcess);
    }
    return true;
  }));
  ASSERT_GT(killed, 0u) << "no network process to kill";
  const auto lines = answered_lines(session, meeting);
  ASSERT_GE(lines_after(lines, meeting.seconds() / 2), 3u) << "too little was heard after the kill";
  // The page's own requests in flight died with the process, its stop among them: the program
  // ends on SIGTERM, which saves what is left.
  session.program->stop();
  EXPECT_EQ(session.program->wait(60s), 0);
  expect_saved_once(session, lines);
  session.keep_dir = ::testing::Test::HasFailure();
}

// After the meeting's own page started the capture, every load asks for the capture state, as
// the web application does, and reports it.
constexpr const char* kStatePage = R"JS(
  window.__KESTRUM__.core.invoke('get_capture_state', {}).then(function (state) {
    return report('state', state);
  });
)JS";

TEST(EngineFaults, AKilledPageComesBackCapturingAndRepeatedKillsEndOnTheFallbackPage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  const auto& meeting = the_meeting();
  if (!meeting.ok()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  e2e::MeetingSession session;
  const auto failed = session.start(meeting, "kestrum-e2e-web-process-");
  ASSERT_TRUE(failed.empty()) << failed;
  session.keep_dir = true;  // until it passed
  auto& service = session.service;
  const pid_t program = session.program->pid();
  service.set_page(e2e::script_page("Meeting", kStatePage));
  std::thread playing(
      [&] { EXPECT_TRUE(e2e::play_meeting(meeting, [](double) { return true; })); });

  auto page_loads = [&] {
    auto requests = service.requests();
    return std::count_if(requests.begin(), requests.end(), [](const fakes::RecordedRequest& r) {
      return r.method == "GET" && r.path == "/";
    });
  };
  // Twice: the page is back within seconds and shows the capture that went on meanwhile.
  std::vector<pid_t> gone;
  for (int kill = 1; kill <= 2; ++kill) {
    ASSERT_TRUE(wait_for_new_child(program, kWebProcess, gone, 30s));
    gone = children_named(program, kWebProcess);
    service.clear_reports();
    const auto loads_before = page_loads();
    const auto killed_at = std::chrono::steady_clock::now();
    for (pid_t pid : gone) ::kill(pid, SIGKILL);
    auto state = service.wait_for("state", 30s);
    ASSERT_TRUE(state) << "the page did not come back after kill " << kill;
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 10s);
    EXPECT_EQ(*state,
              (json{{"is_capturing", true}, {"meeting_id", e2e::kMeetingId}, {"mode", "notes"}}));
    EXPECT_EQ(page_loads(), loads_before + 1);
  }
  // Once more within the minute: the fallback page, and no more loads of the service.
  ASSERT_TRUE(wait_for_new_child(program, kWebProcess, gone, 30s));
  const auto loads_before = page_loads();
  kill_children(program, kWebProcess);
  const auto fallback_shown = [&] {
    return occurrences(program_log(session.dir), "showing the offline fallback page") == 1;
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fallback_shown() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fallback_shown());
  EXPECT_EQ(occurrences(program_log(session.dir), "main window web process ended reason=crashed"),
            3u);

  // The meeting goes on and is saved; the window stays on the fallback page.
  playing.join();
  const auto lines = answered_lines(session, meeting);
  EXPECT_GE(lines.size(), meeting.lines.size() / 2) << "too little was heard";
  EXPECT_EQ(page_loads(), loads_before) << "the window kept loading the service";
  session.program->stop();
  EXPECT_EQ(session.program->wait(60s), 0);
  expect_saved_once(session, lines);
  session.keep_dir = ::testing::Test::HasFailure();
}

// The page's process killed, and its replacement killed as it starts (before it could tell the
// engine its pid, which made the engine abort the whole program): the program lives on, the page
// comes back capturing, and every line of the meeting is saved once.
TEST(EngineFaults, APageProcessKilledAtLaunchMidMeetingCostsNeitherTheProgramNorASegment) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  const auto& meeting = the_meeting();
  if (!meeting.ok()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  e2e::MeetingSession session;
  const auto failed = session.start(meeting, "kestrum-e2e-launch-kill-");
  ASSERT_TRUE(failed.empty()) << failed;
  session.keep_dir = true;  // until it passed
  auto& service = session.service;
  const pid_t program = session.program->pid();
  service.set_page(e2e::script_page("Meeting", kStatePage));

  // Off the player's thread, so the meeting plays on while the kills wait for their moment.
  std::atomic<bool> relaunched{false};
  std::thread killer;
  ASSERT_TRUE(e2e::play_meeting(meeting, [&](double seconds) {
    if (killer.joinable() || seconds < meeting.seconds() / 3) return true;
    killer = std::thread([&] {
      auto gone = children_named(program, kWebProcess);
      service.clear_reports();
      for (pid_t pid : gone) ::kill(pid, SIGKILL);
      // The replacement, killed the moment it shows.
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!relaunched && std::chrono::steady_clock::now() < deadline) {
        for (pid_t pid : children_named(program, kWebProcess))
          if (std::find(gone.begin(), gone.end(), pid) == gone.end()) {
            ::kill(pid, SIGKILL);
            relaunched = true;
          }
        std::this_thread::yield();
      }
    });
    return true;
  }));
  if (killer.joinable()) killer.join();
  ASSERT_TRUE(relaunched) << "the page's process was not started again";
  auto state = service.wait_for("state", 30s);
  ASSERT_TRUE(state) << "the page did not come back";
  EXPECT_EQ(*state,
            (json{{"is_capturing", true}, {"meeting_id", e2e::kMeetingId}, {"mode", "notes"}}));
  EXPECT_EQ(occurrences(program_log(session.dir), "main window web process ended reason=crashed"),
            2u);
  const auto lines = answered_lines(session, meeting);
  ASSERT_GE(lines_after(lines, meeting.seconds() / 3), 3u)
      << "too little was heard after the kills";
  session.program->stop();
  EXPECT_EQ(session.program->wait(60s), 0);
  expect_saved_once(session, lines);
  session.keep_dir = ::testing::Test::HasFailure();
}

}  // namespace
}  // namespace desktop
