// The notifier of the workflow-attention poll over the shell: the count drawn as the main
// window's overlay icon, the change event to the main window's page, and the attention toast
// when the user is neither looking at the application nor taking notes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "services/workflow_attention/badge_image.h"
#include "services/workflow_attention/notifier.h"

namespace desktop::records {
class CaptureState;
}  // namespace desktop::records
namespace desktop::platform {
class Notifier;
}

namespace desktop::services::workflow_attention {

inline constexpr std::string_view kMainWindow = "main";

// The toast facility as the notification sees it.
class OsNotifier {
 public:
  virtual ~OsNotifier() = default;
  virtual bool is_enabled() = 0;
  virtual Status show_attention_toast(std::uint32_t count) = 0;
};

// The badge as the taskbar gets it: the picture and the number it shows.
struct OverlayBadge {
  std::uint32_t count = 0;
  badge_image::Image image{};
  bool operator==(const OverlayBadge&) const = default;
};

// What the notification needs of the shell. Only post may be called off the main thread.
class AttentionShell {
 public:
  virtual ~AttentionShell() = default;
  // Queues `job` for the main thread; fails when the loop no longer takes jobs.
  virtual Status post(std::function<void()> job) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<bool> is_minimized(std::string_view label) = 0;
  virtual Result<bool> is_focused(std::string_view label) = 0;
  // The taskbar overlay icon; none removes it.
  virtual Status set_overlay_icon(std::string_view label, std::optional<OverlayBadge> badge) = 0;
  // `payload` is JSON text, sent with its keys as they stand.
  virtual Status emit_to(std::string_view label, std::string_view event,
                         const std::string& payload) = 0;
};

class ShellWorkflowNotification final : public WorkflowAttentionNotifier {
 public:
  ShellWorkflowNotification(std::shared_ptr<AttentionShell> app,
                            std::shared_ptr<records::CaptureState> capture_state,
                            std::shared_ptr<OsNotifier> os_notifier);

  Async<Status> set_badge(std::uint32_t count) override;
  Async<Status> clear_badge() override;
  Async<Status> emit_changed(WorkflowAttentionChanged event) override;
  Async<bool> should_notify() override;
  Async<Status> notify(WorkflowAttentionChanged event) override;

  Async<Status> set_overlay_badge(bool show, std::uint32_t count);

 private:
  std::shared_ptr<AttentionShell> app_;
  std::shared_ptr<records::CaptureState> capture_state_;
  std::shared_ptr<OsNotifier> os_notifier_;
};

// "1 task is waiting for your input." or "{} tasks are waiting for your input.".
std::string attention_toast_body(std::uint32_t count);

// Whether the executable's folder belongs to a development build: a "target" folder followed
// later by "debug" or "release", or a place inside `build_output` (this build's own tree).
bool is_dev_build(const std::filesystem::path& folder, const std::filesystem::path& build_output);
// With the build tree this program was built in.
bool is_dev_build(const std::filesystem::path& folder);

// The attention toast through the desktop's notification service. The application's name is
// the configured identifier; outside development builds the toast also names its desktop
// entry, which a build tree does not install. A click posts `restore` to the main thread.
class AttentionToastNotifier final : public OsNotifier {
 public:
  AttentionToastNotifier(std::shared_ptr<platform::Notifier> notifier,
                         std::shared_ptr<AttentionShell> app, std::string identifier,
                         bool dev_build, std::function<void()> restore);

  bool is_enabled() override { return true; }
  Status show_attention_toast(std::uint32_t count) override;

 private:
  std::shared_ptr<platform::Notifier> notifier_;
  std::shared_ptr<AttentionShell> app_;
  std::string identifier_;
  bool dev_build_;
  std::function<void()> restore_;
};

}  // namespace desktop::services::workflow_attention
