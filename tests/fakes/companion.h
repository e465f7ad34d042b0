// Drives the companion stand-in (tests/fakes/companion_main.cpp) from a test: starts it in a
// private runtime directory, reads its journal and sends it control commands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop::fakes {

// A fresh directory only the user can enter, as XDG_RUNTIME_DIR must be; removed at the end.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir();
  ~PrivateRuntimeDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class CompanionStandIn {
 public:
  // Starts `program` with XDG_RUNTIME_DIR set to `runtime_dir` and waits until it serves.
  static std::unique_ptr<CompanionStandIn> start(const std::filesystem::path& program,
                                                 const std::filesystem::path& runtime_dir);
  // Watches a stand-in some other process launched in `runtime_dir`.
  static std::unique_ptr<CompanionStandIn> attach(const std::filesystem::path& runtime_dir);
  ~CompanionStandIn();  // kills and reaps a stand-in this object started

  pid_t pid() const { return pid_; }
  std::vector<std::string> journal() const;
  // Waits up to `limit` until the journal satisfies `done`.
  bool wait_for_journal(const std::function<bool(const std::vector<std::string>&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_lines(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sends one control command and answers its reply line; none when the stand-in is gone.
  std::optional<std::string> control(const std::string& command) const;
  // The id of the stand-in serving the runtime directory now; none when none answers.
  std::optional<pid_t> serving_pid() const;
  // The exit code once the stand-in this object started has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  CompanionStandIn(pid_t pid, std::filesystem::path runtime_dir)
      : pid_(pid), dir_(std::move(runtime_dir)) {}
  pid_t pid_;
  std::filesystem::path dir_;
  bool reaped_ = false;
};

}  // namespace desktop::fakes
