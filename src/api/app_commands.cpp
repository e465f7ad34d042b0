/*
 * Carries out the shell's own page commands: logging a blank screen, asking for quit confirmation,
 * checking audio permissions and switching keep-awake. Each body works on the services or callback
 * passed in and keeps no state here. Text from the page passes through sanitize_log_text, or the
 * URL redaction, before it reaches the log.
 */
#include "api/app_commands.h"

#include "runtime/redact_url.h"
#include "runtime/debug_text.h"
#include "runtime/log.h"
#include "runtime/utf8.h"

namespace desktop::api {
namespace {

constexpr std::string_view kTarget = "desktop_lib::api::app_commands";
constexpr std::string_view kMenuTarget = "desktop_lib::app_menu";

}  // namespace

std::string sanitize_log_text(std::string_view text, std::size_t max_bytes) {
  // Remembered now, because the size no longer tells once the text is shortened. The cut precedes
  // escaping, so the result can be longer than max_bytes: each line feed kept becomes two
  // characters.
  bool cut = text.size() > max_bytes;
  if (cut) text = runtime::utf8::cut(text, max_bytes);
  // The record escapes control characters, quotes and backslashes; the line keeps no quotes.
  auto quoted = runtime::debug_quoted(text);
  // Drops the surrounding quotes that debug_quoted adds.
  std::string out = quoted.substr(1, quoted.size() - 2);
  if (cut) out += "…";
  return out;
}

void report_blank_screen(std::string_view reason, std::string_view url) {
  // Leaves early so that a disabled level costs no escaping or redaction.
  if (!log::enabled(log::Level::Error, kTarget)) return;
  log::error(kTarget, "blank-screen reason={} url={}",
             sanitize_log_text(reason, kMaxBlankScreenReason), runtime::url_for_log(url));
}

void request_quit(const std::function<void()>& show_quit_confirmation) {
  log::info(kMenuTarget, "Frontend requested quit - showing confirmation");
  if (show_quit_confirmation) show_quit_confirmation();
}

nlohmann::json check_audio_permissions(
    services::audio_permissions::AudioPermissionChecker& checker) {
  log::debug(kTarget, "Checking audio permissions via IPC (Windows)");
  auto status = checker.check_permissions();
  checker.describe_microphone_apps();
  return services::audio_permissions::to_json(status);
}

Status toggle_update_keepawake_state(keepawake_utils::KeepAwakeState& state, bool display,
                                     bool idle, bool sleep) {
  auto updated = keepawake_utils::update_keepawake(state, display, idle, sleep, "IPC command");
  if (!updated.ok()) {
    log::error(kTarget, "Failed to update keep-awake state via IPC: {}", updated.error());
    return updated;
  }
  return {};
}

}  // namespace desktop::api
