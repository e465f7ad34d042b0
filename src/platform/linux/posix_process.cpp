// Child processes through posix_spawn and waitpid.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/linux_platform.h"
#include "platform/linux/spawn.h"

namespace desktop::platform::linux {

namespace {

std::string system_error(int error) {
  return std::strerror(error);
}

// A child ended by a signal gets 128 plus the signal number, as shells report it: SIGKILL (9)
// gives 137. A status that is neither an exit nor a signal gives -1.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }

  Result<std::optional<int>> try_wait() override {
    std::lock_guard lock(mutex_);
    // A child can be reaped once; after that waitpid() would fail with ECHILD. The code is kept so
    // that later calls still get it.
    if (code_) return code_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) return Err(system_error(errno));
    // Still running: an empty optional, not an error.
    if (r == 0) return std::optional<int>();
    code_ = exit_code_of(status);
    return code_;
  }

  Status kill() override {
    // The lock makes the check and the signal one step: without it another thread could reap the
    // child in between and its id be reused.
    std::lock_guard lock(mutex_);
    // Once reaped the id may belong to another process: never signal it.
    if (code_) return {};
    // ESRCH means the process is already gone, which counts as success. A killed child still has
    // to be collected with wait() or try_wait().
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Err(system_error(errno));
    return {};
  }

  Result<int> wait() override {
    std::lock_guard lock(mutex_);
    if (code_) return *code_;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      // A handled signal can interrupt the wait (EINTR) with the child still running, so the loop
      // waits again.
      if (r < 0 && errno != EINTR) return Err(system_error(errno));
    }
    code_ = exit_code_of(status);
    return *code_;
  }

 private:
  pid_t pid_;
  std::mutex mutex_;
  std::optional<int> code_;
};

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> start(const std::filesystem::path& executable,
                                              const std::vector<std::string>& args) override {
    auto pid = spawn_program(executable.string(), args);
    if (!pid) return Err(pid.error());
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(*pid));
  }

  std::uint32_t current_process_id() const override {
    return static_cast<std::uint32_t>(::getpid());
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> make_posix_process_launcher() {
  return std::make_shared<PosixProcessLauncher>();
}

}  // namespace desktop::platform::linux
