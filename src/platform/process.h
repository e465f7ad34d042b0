// Child processes: start one, ask whether it has ended, kill it, wait for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace desktop::platform {

class ChildProcess {
 public:
  // Dropping the handle leaves the child running.
  virtual ~ChildProcess() = default;
  virtual std::uint32_t id() const = 0;
  // Without blocking: the exit code once the child has ended, nothing while it runs.
  virtual Result<std::optional<int>> try_wait() = 0;
  // Ends the child at once; killing one that has already ended succeeds.
  virtual Status kill() = 0;
  // Blocks until the child has ended and answers its exit code.
  virtual Result<int> wait() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the executable with these arguments and the program's own environment, working
  // directory and standard streams. Fails with the system's description of the error.
  virtual Result<std::unique_ptr<ChildProcess>> start(const std::filesystem::path& executable,
                                                      const std::vector<std::string>& args) = 0;
  virtual std::uint32_t current_process_id() const = 0;
};

}  // namespace desktop::platform
