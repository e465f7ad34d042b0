#include "app_updates/app_updates.h"

#include "audio/capture_controller.h"
#include "runtime/clock.h"
#include "runtime/log.h"

namespace desktop::app_updates {
namespace {

constexpr std::string_view kTarget = "desktop_lib::app_updates";

// What the page may call, as the page is told; a constant of its own, not the dispatcher's table.
constexpr std::string_view kAdvertised[] = {
    "start_mixed_capture",
    "stop_mixed_capture",
    "get_transcript_segments",
    "check_for_updates",
    "install_update",
    "trigger_update",
    "get_version",
    "get_app_capabilities",
    "restart_app",
    "show_notification_window",
    "toggle_update_keepawake_state",
    "get_capture_state",
    "check_audio_permissions",
    "simulate_device_change",
    "set_transcriber_role",
    "pelda_send_state",
    "pelda_set_enabled",
    "consume_pending_deep_link",
    "consume_pending_auth_callback",
    "consume_pending_navigation",
    "ack_navigation_intent",
    "set_transcript_write_scope",
    "request_quit",
};

}  // namespace

void check_for_updates_with_tray(const audio::CaptureState& capture_state) {
  if (capture_state.copy().is_running) return;
  log::debug(kTarget, "Update check not built yet; skipped");
}

boost::asio::awaitable<void> startup_update_check(std::shared_ptr<runtime::Clock> clock,
                                                  std::shared_ptr<audio::CaptureState> state) {
  co_await clock->sleep(std::chrono::seconds(5));
  check_for_updates_with_tray(*state);
}

nlohmann::json version_info(std::string_view version) {
  return {{"version", version}};
}

nlohmann::json app_capabilities(std::string_view version) {
  nlohmann::json commands = nlohmann::json::array();
  for (auto name : kAdvertised) commands.push_back(name);
  return {{"commands", std::move(commands)}, {"version", version}, {"updaterAvailable", true}};
}

}  // namespace desktop::app_updates
