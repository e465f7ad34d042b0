/*
 * Implements the attention notifier over a shell whose window calls belong on the main thread. The
 * badge, the page event and the window queries go through on_main, which posts a job and brings
 * its answer back to the waiting coroutine. notify() first asks should_notify() and then calls the
 * OsNotifier on the caller's executor. AttentionToastNotifier builds the toast, and a click on it
 * posts the restore job through the same shell.
 */
#include "services/workflow_attention/shell_workflow_notification.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <vector>

#include "records/capture_state.h"
#include "context/build_info.h"
#include "platform/notifier.h"
#include "runtime/log.h"
#include "runtime/oneshot.h"

namespace desktop::services::workflow_attention {

namespace {

constexpr std::string_view kTarget =
    "desktop_lib::services::workflow_attention::shell_workflow_notification";
constexpr std::string_view kToastTitle = "Tavik is waiting on you";

// Runs `job` on the main thread and awaits its answer on the caller's executor, so a runtime
// thread never blocks on the main loop. Fails when the job could not be handed over.
template <class T, class F>
boost::asio::awaitable<Result<T>> on_main(AttentionShell& shell, F job) {
  auto [tx, rx] = runtime::oneshot<T>();
  // post takes a std::function, which needs a copyable callable; sharing the sender makes the job
  // copyable whatever the sender itself allows.
  auto sender = std::make_shared<runtime::OneshotSender<T>>(std::move(tx));
  auto posted = shell.post([sender, job]() mutable { sender->send(job()); });
  if (!posted.ok()) co_return Err(posted.error());
  auto receive = rx.recv();
  auto answer = co_await std::move(receive);
  if (!answer) co_return Err(std::string("the main thread dropped the request"));
  co_return std::move(*answer);
}

// Visible, not minimized and focused, asked in that order.
bool user_is_looking(AttentionShell& shell) {
  if (!shell.has_window(kMainWindow)) return false;
  auto visible = shell.is_visible(kMainWindow);
  if (!visible.ok() || !*visible) return false;
  auto minimized = shell.is_minimized(kMainWindow);
  // Unlike the other two queries, a failure here does not decide the answer; the focus query does.
  if (minimized.ok() && *minimized) return false;
  auto focused = shell.is_focused(kMainWindow);
  return focused.ok() && *focused;
}

bool notes_capture_running(records::CaptureState& state) {
  // Both members are read through one lock, so they belong to the same moment. A running capture
  // without a mode counts as notes.
  auto fields = state.lock();
  return fields->is_running && (!fields->mode || *fields->mode == "notes");
}

// Path components, split at both separators so that Windows paths read the same here.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  auto flush = [&] {
    // Drops what names no folder: empty parts from leading, doubled or trailing separators, dots,
    // and a drive such as "C:" in first place. ".." is dropped, not resolved, so "C:\a\..\b" gives
    // "a", "b".
    bool root = part.empty() || part == "." || part == ".." ||
                (part.size() == 2 && part[1] == ':' && out.empty());
    if (!root) out.push_back(part);
    part.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\')
      flush();
    else
      part += c;
  }
  // The last component has no separator after it, so it is added here; after a trailing separator
  // the part is empty and is dropped.
  flush();
  return out;
}

}  // namespace

ShellWorkflowNotification::ShellWorkflowNotification(
    std::shared_ptr<AttentionShell> app, std::shared_ptr<records::CaptureState> capture_state,
    std::shared_ptr<OsNotifier> os_notifier)
    : app_(std::move(app)),
      capture_state_(std::move(capture_state)),
      os_notifier_(std::move(os_notifier)) {}

WorkflowAttentionNotifier::Async<Status> ShellWorkflowNotification::set_overlay_badge(
    bool show, std::uint32_t count) {
  std::optional<OverlayBadge> badge;
  // The picture is drawn on the caller's executor, and the main thread gets it finished. Left
  // empty, the badge removes the icon.
  if (show) badge = OverlayBadge{count, badge_image::render_badge(count)};
  auto change = on_main<Status>(*app_, [app = app_, badge]() -> Status {
    if (!app->has_window(kMainWindow))
      return Err(fmt::format("{} window not available", kMainWindow));
    auto set = app->set_overlay_icon(kMainWindow, badge);
    if (!set.ok()) return Err("set_overlay_icon failed: " + set.error());
    return {};
  });
  auto result = co_await std::move(change);
  // The outer result tells whether the job was answered at all, the inner Status what the job
  // itself reported.
  if (!result.ok()) co_return Err("set_overlay_icon failed: " + result.error());
  co_return std::move(result).value();
}

WorkflowAttentionNotifier::Async<Status> ShellWorkflowNotification::set_badge(std::uint32_t count) {
  return set_overlay_badge(true, count);
}

WorkflowAttentionNotifier::Async<Status> ShellWorkflowNotification::clear_badge() {
  return set_overlay_badge(false, 0);
}

WorkflowAttentionNotifier::Async<Status> ShellWorkflowNotification::emit_changed(
    WorkflowAttentionChanged event) {
  // Turned into text here, so the job carries a plain string and the main thread does no
  // conversion.
  auto payload = to_json(event).dump();
  auto emit = on_main<Status>(*app_, [app = app_, payload]() -> Status {
    return app->emit_to(kMainWindow, kChangedEvent, payload);
  });
  auto result = co_await std::move(emit);
  if (!result.ok()) co_return Err("emit_to failed: " + result.error());
  if (!result->ok()) co_return Err("emit_to failed: " + result->error());
  co_return Status{};
}

WorkflowAttentionNotifier::Async<bool> ShellWorkflowNotification::should_notify() {
  // Checked first, since it needs no trip to the main thread.
  if (!os_notifier_->is_enabled()) co_return false;
  auto look = on_main<bool>(*app_, [app = app_] { return user_is_looking(*app); });
  auto looking = co_await std::move(look);
  // Unanswered, the queries count as "not looking".
  if (looking.ok() && *looking) co_return false;
  co_return !notes_capture_running(*capture_state_);
}

WorkflowAttentionNotifier::Async<Status> ShellWorkflowNotification::notify(
    WorkflowAttentionChanged event) {
  // Asks anew, so an answer the caller got earlier does not count: the user may have turned to the
  // window since.
  auto ask = should_notify();
  bool allowed = co_await std::move(ask);
  if (!allowed) co_return Status{};
  co_return os_notifier_->show_attention_toast(event.total);
}

std::string attention_toast_body(std::uint32_t count) {
  if (count == 1) return "1 task is waiting for your input.";
  return fmt::format("{} tasks are waiting for your input.", count);
}

bool is_dev_build(const std::filesystem::path& folder, const std::filesystem::path& build_output) {
  auto parts = components(folder.string());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "target") continue;
    // Folders may stand between the two names: "app/target/arm/release" matches, while
    // "release/target" does not, because the order counts.
    for (std::size_t j = i + 1; j < parts.size(); ++j)
      if (parts[j] == "debug" || parts[j] == "release") return true;
  }
  auto output = components(build_output.string());
  // An empty output would equal the start of any folder and make every build a development build.
  // A longer one would make std::equal read past the end of parts.
  if (output.empty() || output.size() > parts.size()) return false;
  // Compares whole components, so "/b/output" is not inside "/b/out".
  return std::equal(output.begin(), output.end(), parts.begin());
}

bool is_dev_build(const std::filesystem::path& folder) {
  return is_dev_build(folder, std::filesystem::path(context::build_info::kOutputDir));
}

AttentionToastNotifier::AttentionToastNotifier(std::shared_ptr<platform::Notifier> notifier,
                                               std::shared_ptr<AttentionShell> app,
                                               std::string identifier, bool dev_build,
                                               std::function<void()> restore)
    : notifier_(std::move(notifier)),
      app_(std::move(app)),
      identifier_(std::move(identifier)),
      dev_build_(dev_build),
      restore_(std::move(restore)) {}

Status AttentionToastNotifier::show_attention_toast(std::uint32_t count) {
  platform::Toast toast;
  toast.app_id = identifier_;
  if (!dev_build_) toast.desktop_entry = identifier_;
  toast.title = std::string(kToastTitle);
  toast.body = attention_toast_body(count);
  // Runs on a thread of the notification service: it only hands the restore to the main thread.
  toast.on_activate = [app = app_, restore = restore_] {
    auto posted = app->post(restore);
    if (!posted.ok())
      log::warn(kTarget, "workflow_attention: failed to queue window restoration: {}",
                posted.error());
  };
  auto shown = notifier_->show(std::move(toast));
  if (!shown.ok()) return Err("toast failed: " + shown.error());
  return {};
}

}  // namespace desktop::services::workflow_attention
