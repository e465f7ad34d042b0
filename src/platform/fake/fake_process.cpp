/*
 * Plays child processes by keeping a record for each in a shared State. start() appends a record
 * and returns a handle that knows only its index, so the handle and the test's finish() and fail_
 * methods work on the same entry under one mutex. An exit code marks the child as ended, and
 * setting it wakes the threads blocked in wait(). Handles share ownership of State and so may
 * outlive the launcher.
 */
#include "platform/fake/fake_process.h"

#include <utility>

namespace desktop::platform::fake {

namespace {
// Takes a one-time injected failure.
std::optional<std::string> take(std::optional<std::string>& error) {
  return std::exchange(error, std::nullopt);
}
}  // namespace

class FakeProcessLauncher::Handle final : public ChildProcess {
 public:
  Handle(std::shared_ptr<State> state, std::size_t index)
      : state_(std::move(state)), index_(index) {}

  std::uint32_t id() const override {
    std::lock_guard lock(state_->mutex);
    return child().id;
  }

  Result<std::optional<int>> try_wait() override {
    std::lock_guard lock(state_->mutex);
    if (auto e = take(child().try_wait_error)) return Err(std::move(*e));
    return child().exit_code;
  }

  Status kill() override {
    std::lock_guard lock(state_->mutex);
    if (auto e = take(child().kill_error)) return Err(std::move(*e));
    // A child that has already ended keeps its code: killed after finishing with 0, it still
    // reports 0 and is not marked as killed.
    if (!child().exit_code) {
      child().killed = true;
      child().exit_code = KILLED_EXIT_CODE;
      state_->ended.notify_all();
    }
    return {};
  }

  Result<int> wait() override {
    std::unique_lock lock(state_->mutex);
    // Looked at once, before blocking; an error injected while this waits is left for the next
    // wait().
    if (auto e = take(child().wait_error)) return Err(std::move(*e));
    state_->ended.wait(lock, [&] { return child().exit_code.has_value(); });
    return *child().exit_code;
  }

 private:
  // Call with the mutex held. The record is looked up by index each time because a later start()
  // may reallocate the vector.
  Child& child() const { return state_->children[index_]; }
  std::shared_ptr<State> state_;
  std::size_t index_;
};

void FakeProcessLauncher::fail_next_start(std::string error) {
  std::lock_guard lock(state_->mutex);
  start_error_ = std::move(error);
}

std::vector<FakeProcessLauncher::Child> FakeProcessLauncher::children() const {
  std::lock_guard lock(state_->mutex);
  return state_->children;
}

void FakeProcessLauncher::finish(std::size_t index, int code) {
  std::lock_guard lock(state_->mutex);
  // The first ending counts; a later code is ignored. An unknown index throws std::out_of_range.
  if (!state_->children.at(index).exit_code) state_->children[index].exit_code = code;
  state_->ended.notify_all();
}

void FakeProcessLauncher::fail_try_wait(std::size_t index, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->children.at(index).try_wait_error = std::move(error);
}

void FakeProcessLauncher::fail_kill(std::size_t index, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->children.at(index).kill_error = std::move(error);
}

void FakeProcessLauncher::fail_wait(std::size_t index, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->children.at(index).wait_error = std::move(error);
}

Result<std::unique_ptr<ChildProcess>> FakeProcessLauncher::start(
    const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::lock_guard lock(state_->mutex);
  // A failed start returns before anything is added, so it uses up neither an index nor an id.
  if (auto e = take(start_error_)) return Err(std::move(*e));
  // Ids follow the order of starting: the first child gets 10000, the third 10002.
  auto id = static_cast<std::uint32_t>(10000 + state_->children.size());
  state_->children.push_back({executable, args, id, std::nullopt, false, {}, {}, {}});
  return std::unique_ptr<ChildProcess>(
      std::make_unique<Handle>(state_, state_->children.size() - 1));
}

}  // namespace desktop::platform::fake
