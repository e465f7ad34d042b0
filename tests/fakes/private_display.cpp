/*
 * Runs an Xvfb child process and learns its display number through a pipe. The constructor spawns
 * the server without waiting for it, wait_ready() reads the number and turns it into a name, and
 * the destructor ends and reaps the child. A failed pipe or spawn leaves pid_ at -1, which
 * wait_ready() reports as an empty name.
 */
#include "fakes/private_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace desktop::fakes {
namespace {

// The descriptor the server writes its display number to.
constexpr int kReadyFd = 3;

}  // namespace

PrivateDisplay::PrivateDisplay(std::filesystem::path log, int width, int height)
    : log_(std::move(log)) {
  int ends[2];
  // Close-on-exec keeps both ends out of other programs the test starts; the server gets its own
  // copy through the dup2 action below.
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // Ended with this process even when it dies without its destructors, as a crashing test does.
  std::vector<std::string> argv{
      "setpriv", "--pdeathsig", "TERM", "--",        "Xvfb", "-displayfd", std::to_string(kReadyFd),
      "-screen", "0",           screen, "-nolisten", "tcp"};
  // These point into argv's strings, so argv must stay unchanged until the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open above, so that errors land in the log as well.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, ends[1], kReadyFd);
  // Nothing else: an inherited listening socket of the test would outlive its server.
  posix_spawn_file_actions_addclosefrom_np(&actions, kReadyFd + 1);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With this copy left open, a server that died would give no end of file and wait_ready() would
  // sit out its whole timeout.
  close(ends[1]);
  ready_ = ends[0];
}

PrivateDisplay::~PrivateDisplay() {
  if (ready_ >= 0) close(ready_);
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string PrivateDisplay::wait_ready(std::chrono::milliseconds timeout) {
  if (!name_.empty() || pid_ <= 0) return name_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    // Worked out afresh on each pass, so interruptions and partial reads don't stretch the
    // timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd ready{ready_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return "";
    char buffer[32];
    const ssize_t got = read(ready_, buffer, sizeof buffer);
    if (got <= 0) return "";  // the server ended without a display
    line.append(buffer, static_cast<std::size_t>(got));
    // The number may come in pieces: "9" and then "9\n" give ":99".
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      if (line.empty() ||
          !std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); }))
        return "";
      name_ = ":" + line;
      return name_;
    }
  }
}

}  // namespace desktop::fakes
