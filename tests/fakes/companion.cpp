/*
 * Launches or attaches to a companion process and observes it through two files in its runtime
 * directory: a journal that is read afresh and a control socket that takes one connection per
 * command. The waiting methods all poll through one helper. Whether the object still owes the
 * process a kill and a reap is held in reaped_, which attaching sets at once and a successful
 * wait_exit sets later.
 */
#include "fakes/companion.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace desktop::fakes {

namespace {

using namespace std::chrono_literals;

// Returns a connected descriptor the caller must close, or -1 with nothing left open.
int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto text = path.string();
  std::memcpy(address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof address.sun_path));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The condition is tested before the deadline, so even a zero limit gives it one try.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

PrivateRuntimeDir::PrivateRuntimeDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-run-XXXXXX").string();
  // mkdtemp fills in the X's in place, hence the mutable string; on failure path_ stays empty and
  // the destructor removes nothing.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<CompanionStandIn> CompanionStandIn::start(
    const std::filesystem::path& program, const std::filesystem::path& runtime_dir) {
  std::vector<std::string> env;
  // The inherited setting is dropped, so the child sees just the one appended below; 16 is the
  // length of "XDG_RUNTIME_DIR=".
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.emplace_back(*e);
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must be complete before this loop and
  // outlive the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return nullptr;
  // Taking ownership before the wait means that a timeout below destroys the object, which kills
  // and reaps the child.
  std::unique_ptr<CompanionStandIn> standin(new CompanionStandIn(pid, runtime_dir));
  // Any reply will do, "no" included: it shows that the control socket is being served.
  if (!poll_until([&] { return standin->control("connected").has_value(); }, 10s)) return nullptr;
  return standin;
}

std::unique_ptr<CompanionStandIn> CompanionStandIn::attach(
    const std::filesystem::path& runtime_dir) {
  std::unique_ptr<CompanionStandIn> standin(new CompanionStandIn(0, runtime_dir));
  // With no child of its own, the object must neither signal nor wait for one; wait_exit then
  // answers none at once.
  standin->reaped_ = true;
  return standin;
}

CompanionStandIn::~CompanionStandIn() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::vector<std::string> CompanionStandIn::journal() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "kestrum-pelda.journal");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool CompanionStandIn::wait_for_journal(
    const std::function<bool(const std::vector<std::string>&)>& done,
    std::chrono::milliseconds limit) const {
  return poll_until([&] { return done(journal()); }, limit);
}

bool CompanionStandIn::wait_for_lines(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_for_journal([count](const auto& lines) { return lines.size() >= count; }, limit);
}

std::optional<std::string> CompanionStandIn::control(const std::string& command) const {
  int fd = connect_to(dir_ / "kestrum-pelda.control");
  if (fd < 0) return std::nullopt;
  std::string line = command + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string reply;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
  ::close(fd);
  // c holds the last byte received, so a connection that ended before the line feed counts as no
  // reply, while an empty line is a valid one.
  if (c != '\n') return std::nullopt;
  return reply;
}

std::optional<pid_t> CompanionStandIn::serving_pid() const {
  auto reply = control("pid");
  if (!reply) return std::nullopt;
  return static_cast<pid_t>(std::atoi(reply->c_str()));
}

std::optional<int> CompanionStandIn::wait_exit(std::chrono::milliseconds limit) {
  if (reaped_) return std::nullopt;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs, so a timeout leaves it unreaped and a
  // later call can wait again.
  bool ended = poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) return std::nullopt;
  // Once reaped, the id may be reused by another process, so the destructor must not signal it.
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by signal is reported as the shell does: SIGKILL, 9, gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace desktop::fakes
