#include "services/pelda_ipc/desktop.h"

#include <system_error>
#include <vector>
#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace desktop::services::pelda_ipc {

std::uint64_t PeldaDesktop::listen(std::string event, Handler handler) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  listeners_[id] = {std::move(event), std::move(handler)};
  return id;
}

void PeldaDesktop::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

std::size_t PeldaDesktop::listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

void PeldaDesktop::notify_listeners(std::string_view event, const nlohmann::json& payload) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_)
      if (listener.first == event) handlers.push_back(listener.second);
  }
  // Without the lock: a handler may listen or unlisten.
  for (const auto& handler : handlers) handler(payload);
}

namespace {

class AppDesktop final : public PeldaDesktop {
 public:
  explicit AppDesktop(shell::App& app) : app_(app) {}

  Result<std::filesystem::path> resource_dir() const override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Err("Failed to find the program's folder: " + ec.message());
    return exe.parent_path();
  }
  void run_on_main(std::function<void()> job) override { app_.run_on_main(std::move(job)); }
  Status emit_all(std::string_view event, const nlohmann::json& payload) override {
    app_.emit(event, payload);
    notify_listeners(event, payload);
    return {};
  }
  bool has_window(std::string_view label) const override { return app_.window(label) != nullptr; }
  Status window_action(std::string_view label, WindowAction action) override {
    auto* window = app_.window(label);
    if (!window) return Err("window not found: " + std::string(label));
    switch (action) {
      case WindowAction::Show:
        return window->show();
      case WindowAction::Unminimize:
        return window->unminimize();
      case WindowAction::Focus:
        return window->set_focus();
    }
    return {};
  }

 private:
  shell::App& app_;
};

}  // namespace

std::shared_ptr<PeldaDesktop> make_app_desktop(shell::App& app) {
  return std::make_shared<AppDesktop>(app);
}

}  // namespace desktop::services::pelda_ipc
