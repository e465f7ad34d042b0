// Scripted child processes for tests: nothing is started; the test ends children and injects
// failures.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/process.h"

namespace desktop::platform::fake {

class FakeProcessLauncher final : public ProcessLauncher {
 public:
  // The test's view of one started child.
  struct Child {
    std::filesystem::path executable;
    std::vector<std::string> args;
    std::uint32_t id = 0;
    std::optional<int> exit_code;  // set once it has ended
    bool killed = false;
    std::optional<std::string> try_wait_error, kill_error, wait_error;
  };
  static constexpr int KILLED_EXIT_CODE = 137;

  explicit FakeProcessLauncher(std::uint32_t own_id = 4242) : own_id_(own_id) {}

  void fail_next_start(std::string error);
  // Copies of the children started so far, oldest first.
  std::vector<Child> children() const;
  // Ends the child at `index` (order of starting) with this code.
  void finish(std::size_t index, int code);
  // Makes the next try_wait, kill or wait of that child fail with the text.
  void fail_try_wait(std::size_t index, std::string error);
  void fail_kill(std::size_t index, std::string error);
  void fail_wait(std::size_t index, std::string error);

  Result<std::unique_ptr<ChildProcess>> start(const std::filesystem::path& executable,
                                              const std::vector<std::string>& args) override;
  std::uint32_t current_process_id() const override { return own_id_; }

 private:
  class Handle;
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<Child> children;
  };
  std::uint32_t own_id_;
  std::optional<std::string> start_error_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace desktop::platform::fake
