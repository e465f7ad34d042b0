// What the parts of the program may ask of the application once it runs: menus, tray, deep
// links, plugins and the adapters to the services' ports. Building it (components, set-up,
// windows, menus, tray, the loop) stays on App, which only the start-up code holds.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <nlohmann/json_fwd.hpp>

#include "platform/dialogs.h"
#include "runtime/result.h"
#include "shell/app_handle.h"
#include "shell/page_host.h"
#include "shell/state_registry.h"

namespace desktop::shell {

class Window;

class RunningApp : public AppHandle, public CommandHost {
 public:
  // Both bases ask for it; one answer.
  void run_on_main(std::function<void()> job) override = 0;

  template <class T>
  std::shared_ptr<T> try_state() {
    return states().try_get<T>();
  }

  // --- main thread
  virtual Window* window(std::string_view label) = 0;
  // Emits to every window.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void message_dialog(const std::string& title, const std::string& message,
                              platform::MessageKind kind = platform::MessageKind::Info,
                              std::function<void()> closed = {}) = 0;
  virtual void confirm_dialog(const platform::ConfirmOptions& options,
                              std::function<void(bool)> answered) = 0;
  virtual Status open_url(const std::string& url) = 0;
  virtual Status open_folder(const std::filesystem::path& folder) = 0;

  // --- any thread
  virtual bool on_main_thread() const = 0;
  // Asks the loop to exit with `code`; the run-event handler may prevent it.
  virtual void exit(int code) = 0;
};

}  // namespace desktop::shell
