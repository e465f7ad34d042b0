// scripts/run in a new user's terminal on a headless machine: it says in one line what it
// started, starts notes on its sample meeting by itself, prints each line the service saves and
// takes its screenshot once one is saved; the terminal's Ctrl-C ends the program through its
// whole exit (the last save, the logs sent, no error logged) while the display, bus, audio server
// and service still run, and then stops them, their logs kept in the build. Run again with
// nothing changed, it remakes nothing.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/local_run.h"
#include "e2e/program.h"
#include "fakes/child_processes.h"
#include "fakes/test_paths.h"

namespace desktop::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A command run in a pseudo-terminal of its own, as from a shell's prompt: the command leads the
// terminal's foreground process group, and what the terminal shows is kept.
class Terminal {
 public:
  Terminal(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      closefrom(3);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (pid_ > 0) reader_ = std::thread([this] { read_until_closed(); });
  }
  ~Terminal() {
    if (pid_ > 0 && !exited_) {
      // Its services have sessions of their own: the script's own ending stops them.
      kill(pid_, SIGTERM);
      if (!wait(60s)) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    closing_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  // What the terminal has shown so far, without the carriage returns it adds.
  std::string shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Waits until what is shown satisfies `ready`.
  template <class Ready>
  bool wait_shown(Ready ready, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready(shown_); });
  }
  // Keys typed at the terminal.
  bool type(std::string_view keys) {
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }
  // The exit status, or nothing when it still runs after `timeout`.
  std::optional<int> wait(std::chrono::seconds timeout) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return std::nullopt;
    pollfd ended{pidfd, POLLIN, 0};
    int ready = poll(&ended, 1, int(std::chrono::milliseconds(timeout).count()));
    close(pidfd);
    if (ready != 1) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void read_until_closed() {
    char buffer[4096];
    while (!closing_) {
      pollfd readable{master_, POLLIN, 0};
      if (poll(&readable, 1, 100) <= 0) continue;
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // every holder of the terminal has closed it
      std::lock_guard lock(mutex_);
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') shown_ += buffer[i];
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string shown_;
  std::thread reader_;
};

struct Saved {
  std::string who, text;
};

// The "Saved (CHANNEL): TEXT" lines the run printed.
std::vector<Saved> saved_lines(const std::string& shown) {
  static const std::regex line(R"(^Saved \((Microphone|System audio)\): (.*)$)",
                               std::regex::multiline);
  std::vector<Saved> out;
  for (std::sregex_iterator it(shown.begin(), shown.end(), line), end; it != end; ++it)
    out.push_back({(*it)[1], (*it)[2]});
  return out;
}

// The lines the service holds, in its "CHANNEL<TAB>TEXT" lines.
std::vector<Saved> service_saved() {
  auto reply = fakes::http_get(local_port(), "/console/saved-lines");
  std::vector<Saved> out;
  std::istringstream in(reply.body);
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

bool operator==(const Saved& a, const Saved& b) {
  return a.who == b.who && a.text == b.text;
}

std::string listed(const std::vector<Saved>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l.who + ": " + l.text + "\n";
  return out;
}

// The position of each of `lines` in `text`, in that order; fails at the first one missing.
::testing::AssertionResult in_order(const std::string& text,
                                    const std::vector<std::string_view>& lines) {
  std::size_t at = 0;
  for (auto line : lines) {
    auto found = text.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "no \"" << line << "\" after the lines before it";
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// The log's lines at level ERROR.
std::vector<std::string> error_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("][ERROR] ") != std::string::npos) out.push_back(line);
  return out;
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
  std::error_code error;
  auto at = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return at;
}

TEST(RunScript, HeadlessRunPrintsWhatIsSavedAndCtrlCEndsThroughTheWholeExit) {
  const auto sample = sample_meeting();
  ASSERT_FALSE(sample.empty());
  if (!sample_meeting_tools())
    GTEST_SKIP() << "the run's tools are missing (scripts/setup installs them)";

  const fs::path dir = fs::temp_directory_path() / ("run-script-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  // Made once per build; kept from an earlier run when the sample has not changed since.
  const fs::path meeting_key = fs::path(fakes::binary_dir()) / "sample-meeting/key";
  const auto meeting_before = modified(meeting_key);

  // A new user's login shell on a headless machine: no display, audio server or session bus;
  // the build of this test is the one run, so the run builds nothing.
  Terminal run({fakes::source_dir() + "/scripts/run"},
               {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + (dir / "home").string(),
                "KESTRUM_BUILD_DIR=" + fakes::binary_dir(), "LANG=C.UTF-8", "TERM=dumb"});
  ASSERT_TRUE(run.started());

  ASSERT_TRUE(
      run.wait_shown([](const std::string& shown) { return !saved_lines(shown).empty(); }, 150s))
      << "no saved line printed\n"
      << run.shown();
  EXPECT_EQ(tcgetpgrp(run.master()), run.pid()) << "the run is not the terminal's foreground";
  // What it prints is what the service holds, line for line, once the service's answer is in.
  std::vector<Saved> held;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    held = service_saved();
    if (saved_lines(run.shown()) == held) break;
  }
  const std::string before_interrupt = run.shown();
  EXPECT_EQ(saved_lines(before_interrupt), held)
      << "printed:\n"
      << listed(saved_lines(before_interrupt)) << "saved:\n"
      << listed(held);
  // The sample meeting is what it heard, each line on the channel of its side (that every line
  // is heard word for word is the local run test's to say).
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const Saved& l) {
    return std::any_of(sample.begin(), sample.end(), [&](const SampleLine& want) {
      return l.who == (want.channel == 0 ? "Microphone" : "System audio") &&
             lower_words(l.text) == lower_words(want.text);
    });
  })) << listed(held);
  EXPECT_NE(before_interrupt.find("notes started from the console's Start notes button"),
            std::string::npos)
      << before_interrupt;
  // What it started, in one line.
  EXPECT_TRUE(std::regex_search(
      before_interrupt,
      std::regex(
          R"((^|\n)Started its own display \(Xvfb :[0-9]+, where the program runs\), )"
          R"(session bus and audio server, as none ran here; a sample meeting plays[^\n]*\n)")))
      << before_interrupt;
  // The window as it shows a saved line.
  EXPECT_TRUE(run.wait_shown(
      [](const std::string& shown) {
        return shown.find("Screenshot of the window: ") != std::string::npos;
      },
      30s))
      << run.shown();
  EXPECT_TRUE(in_order(run.shown(), {"Saved (", "Screenshot of the window: "})) << run.shown();
  if (meeting_before) {
    EXPECT_EQ(before_interrupt.find("Making the sample meeting"), std::string::npos);
    EXPECT_EQ(modified(meeting_key), meeting_before) << "the sample meeting was made again";
  }

  // Ctrl-C as the terminal sends it: SIGINT to its whole foreground process group.
  ASSERT_TRUE(run.type("\x03"));
  const auto ended = run.wait(90s);
  EXPECT_EQ(ended, std::optional<int>(130)) << run.shown();
  // The run kills what does not end in time, and says so: nothing may need it.
  EXPECT_EQ(run.shown().find("did not end; killed"), std::string::npos) << run.shown();

  const auto log = read_text(dir / "home/.local/state" /
                             std::string(context::deployment::kAppIdentifier) / "logs/kestrum");
  if (!ended) {
    // What still runs, and where the program's log stopped, tell which step of the exit hung.
    std::fflush(stdout);
    (void)std::system("ps -eo pid,ppid,sid,stat,etime,args --forest >&2");
    const auto tail_from = log.size() > 6000 ? log.find('\n', log.size() - 6000) : 0;
    std::fprintf(stderr, "the program's log ends:\n%s\n", log.substr(tail_from).c_str());
    // What the run left, each in a session of its own, would hold the later tests' ports.
    for (pid_t pid : fakes::processes_with_environment("HOME=" + (dir / "home").string()))
      kill(pid, SIGKILL);
  }
  EXPECT_TRUE(
      in_order(log, {"🛑 App exit requested - stopping any running capture",
                     "Stopping transcript repository and performing final save",
                     "✅ Transcript repository stopped", "🛑 Flushing cloud logs before exit...",
                     "✅ Cloud logs flushed successfully"}))
      << log;
  EXPECT_EQ(log.find("Timed out while"), std::string::npos) << log;
  // An ordinary meeting and exit: nothing went wrong, so nothing is logged as an error.
  for (const auto& line : error_lines(log)) ADD_FAILURE() << "logged as an error: " << line;
  // The services' logs stay in the build for a look after the run.
  for (const char* name : {"fake_service.log", "fake_speech_server.log", "audio-server.log"})
    EXPECT_TRUE(fs::exists(fs::path(fakes::binary_dir()) / "run-logs" / name)) << name;
  EXPECT_NE(read_text(fs::path(fakes::binary_dir()) / "run-logs/fake_speech_server.log")
                .find("fake_speech_server listening on"),
            std::string::npos);
  // Its services ended after it, not before and not never.
  if (ended) {
    EXPECT_EQ(fakes::http_get(local_port(), "/reports").status, 0)
        << "the fake service still answers after the run ended";
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// What scripts/run does to its own build each time, twice: configure it again, then build what it
// runs. The first time brings the build up to date with the checkout; the second finds nothing.
TEST(RunScript, ConfiguringAndBuildingAgainWithNothingChangedRemakesNothing) {
  const std::string build = fakes::binary_dir();
  const fs::path out = fs::temp_directory_path() / ("run-configure-" + std::to_string(getpid()));
  const fs::path info = fs::path(build) / "generated/context/build_info.h";
  auto step = [&](std::vector<std::string> argv) {
    fs::remove(out);
    Process tool(std::move(argv), environment_with({}), out);
    EXPECT_EQ(tool.wait(240s), std::optional<int>(0)) << read_text(out);
    return read_text(out);
  };
  auto configure_and_build = [&] {
    step({"cmake", "-S", fakes::source_dir(), "-B", build});
    return step({"ninja", "-C", build, "kestrum", "fake_service", "fake_speech_server",
                 "meeting_player", "companion"});
  };
  configure_and_build();
  const auto info_before = modified(info);
  const std::string again = configure_and_build();
  EXPECT_NE(again.find("ninja: no work to do."), std::string::npos) << again;
  EXPECT_EQ(modified(info), info_before) << "configuring again rewrote " << info;
  fs::remove(out);
}

}  // namespace
}  // namespace desktop::e2e
