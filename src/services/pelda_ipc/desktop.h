// What the overlay link needs of the desktop shell: the resource folder, the main thread, events
// to the pages and to listeners inside the program, and the main window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <nlohmann/json_fwd.hpp>

#include "runtime/result.h"

namespace desktop::services::pelda_ipc {

class PeldaDesktop {
 public:
  enum class WindowAction { Show, Unminimize, Focus };
  using Handler = std::function<void(const nlohmann::json&)>;

  virtual ~PeldaDesktop() = default;
  // Here the folder of the running executable.
  virtual Result<std::filesystem::path> resource_dir() const = 0;
  virtual void run_on_main(std::function<void()> job) = 0;
  // Main thread: to every window's page, then to the listeners of `event`.
  virtual Status emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Status window_action(std::string_view label, WindowAction action) = 0;

  // In-program listeners; handlers run where emit_all runs (the main thread).
  std::uint64_t listen(std::string event, Handler handler);
  void unlisten(std::uint64_t id);
  std::size_t listeners() const;

 protected:
  void notify_listeners(std::string_view event, const nlohmann::json& payload);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::pair<std::string, Handler>> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace desktop::services::pelda_ipc
