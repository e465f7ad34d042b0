/*
 * Adapts the running shell application to two narrow service interfaces, so that the services
 * reach windows, pages and the main thread without knowing the shell's own types. Both adapters
 * borrow the application by reference and hold nothing else, so it must outlive the objects the
 * factories return. Windows are looked up by label on every call and no window pointer is kept
 * between calls. An unknown label becomes a "window not found" error for the operations that act
 * on a window.
 */
#include "lib/app_ports.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/web_view.h"
#include "services/pelda_ipc/desktop.h"
#include "services/workflow_attention/shell_workflow_notification.h"
#include "shell/running_app.h"
#include "shell/window.h"

namespace desktop::lib {
namespace {

class AppDesktop final : public services::pelda_ipc::PeldaDesktop {
 public:
  explicit AppDesktop(shell::RunningApp& app) : app_(app) {}

  Result<std::filesystem::path> resource_dir() const override {
    std::error_code ec;
    // On Linux this link names the running executable, so the folder doesn't depend on the working
    // directory or on how the program was started: /opt/app/desktop gives /opt/app. The error_code
    // form reports a failed read as a value instead of throwing.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Err("Failed to find the program's folder: " + ec.message());
    return exe.parent_path();
  }
  void run_on_main(std::function<void()> job) override { app_.run_on_main(std::move(job)); }
  // Hands the event to the application first and to the listeners second. Neither call's outcome
  // is looked at, so success doesn't prove that a page received the event.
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
  shell::RunningApp& app_;
};

class AppAttentionShell final : public services::workflow_attention::AttentionShell {
 public:
  explicit AppAttentionShell(shell::RunningApp& app) : app_(app) {}

  // Success means the job was handed to the main thread's queue, not that it has run.
  Status post(std::function<void()> job) override {
    app_.run_on_main(std::move(job));
    return {};
  }
  bool has_window(std::string_view label) override { return app_.window(label) != nullptr; }
  Result<bool> is_visible(std::string_view label) override {
    auto* window = app_.window(label);
    if (!window) return Err(not_found(label));
    return window->is_visible();
  }
  Result<bool> is_minimized(std::string_view label) override {
    auto* window = app_.window(label);
    if (!window) return Err(not_found(label));
    return window->web_view().is_minimized();
  }
  Result<bool> is_focused(std::string_view label) override {
    auto* window = app_.window(label);
    if (!window) return Err(not_found(label));
    return window->web_view().is_focused();
  }
  Status set_overlay_icon(
      std::string_view label,
      std::optional<services::workflow_attention::OverlayBadge> badge) override {
    auto* window = app_.window(label);
    if (!window) return Err(not_found(label));
    // Without a badge the optional stays empty and is still passed on, so the web view hears about
    // the missing badge too. With one, the pixels are copied into a vector that the icon owns.
    std::optional<platform::OverlayIcon> icon;
    if (badge)
      icon = platform::OverlayIcon{
          services::workflow_attention::badge_image::kSize,
          services::workflow_attention::badge_image::kSize,
          std::vector<std::uint8_t>(badge->image.begin(), badge->image.end()), badge->count};
    return window->web_view().set_overlay_icon(std::move(icon));
  }
  Status emit_to(std::string_view label, std::string_view event,
                 const std::string& payload) override {
    // The payload arrives as JSON text and is parsed so that it nests as a value and not as a
    // quoted string: event "x" with {"n":1} gives {"event":"x","payload":{"n":1}}. It must be
    // valid JSON, because parse throws otherwise. The ordered type keeps the keys in this order.
    nlohmann::ordered_json detail;
    detail["event"] = event;
    detail["payload"] = nlohmann::ordered_json::parse(payload);
    if (!app_.post_to_page(label, platform::kEventEvent, detail.dump(), std::nullopt))
      return Err(not_found(label));
    return {};
  }

 private:
  static std::string not_found(std::string_view label) {
    return "window not found: " + std::string(label);
  }
  shell::RunningApp& app_;
};

}  // namespace

std::shared_ptr<services::pelda_ipc::PeldaDesktop> make_app_desktop(shell::RunningApp& app) {
  return std::make_shared<AppDesktop>(app);
}

std::shared_ptr<services::workflow_attention::AttentionShell> make_app_attention_shell(
    shell::RunningApp& app) {
  return std::make_shared<AppAttentionShell>(app);
}

}  // namespace desktop::lib
