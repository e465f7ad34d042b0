/*
 * Turns the page's capture commands into calls on the capture controller and shapes the outcome as
 * JSON or an error text. Starting, stopping and changing the role share one conversion from status
 * to answer, while the two queries build their own objects. The write scope is the exception: it
 * bypasses the controller and sets a shared atomic flag.
 */
#include "api/capture_commands.h"

#include "runtime/log.h"
#include "records/transcript_segment.h"

namespace desktop::api {

namespace {
constexpr std::string_view kTarget = "desktop_lib::api::capture_commands";

// Maps success to an explicit JSON null and a failure to its error text, which is moved out of the
// status taken by value.
CommandResult answer(Status status) {
  if (!status) return Err(std::move(status).error());
  return nlohmann::json(nullptr);
}
}  // namespace

boost::asio::awaitable<CommandResult> start_mixed_capture(
    audio::CaptureController& controller, audio::TokenProviderFactory token_provider_factory,
    std::optional<std::string> meeting_id, std::optional<std::string> mode,
    std::optional<bool> skip_intro_panel) {
  co_return answer(co_await controller.start_mixed_capture(
      std::move(meeting_id), std::move(mode), skip_intro_panel, std::move(token_provider_factory)));
}

boost::asio::awaitable<CommandResult> stop_mixed_capture(audio::CaptureController& controller,
                                                         std::optional<bool> is_pause) {
  co_return answer(co_await controller.stop_mixed_capture(is_pause));
}

CommandResult set_transcriber_role(audio::CaptureController& controller, bool is_transcriber) {
  return answer(controller.set_transcriber_role(is_transcriber));
}

nlohmann::json get_capture_state(const audio::CaptureController& controller) {
  const auto state = controller.get_capture_state();
  // The keys sort into the order the page expects: is_capturing, meeting_id, mode.
  return {{"is_capturing", state.is_capturing},
          {"meeting_id", state.meeting_id ? nlohmann::json(*state.meeting_id) : nullptr},
          {"mode", state.mode ? nlohmann::json(*state.mode) : nullptr}};
}

boost::asio::awaitable<CommandResult> get_transcript_segments(audio::CaptureController& controller,
                                                              std::uint32_t count) {
  log::debug(kTarget, "get_transcript_segments called with count: {}", count);
  auto segments = co_await controller.get_transcript_segments(count);
  // A failed query answers with the error alone; an empty list of segments is a success and gives
  // an empty array.
  if (!segments) co_return Err(std::move(segments).error());
  auto list = nlohmann::json::array();
  for (const auto& segment : *segments) {
    // The try sits inside the loop, so one segment that can't be serialized costs its own entry
    // and not the whole answer.
    try {
      list.push_back(segment.serialize());
    } catch (const nlohmann::json::exception&) {
      list.push_back(nullptr);  // keeps the list's length and order
    }
  }
  co_return nlohmann::json{{"transcript", {{"segments", std::move(list)}}}};
}

CommandResult set_transcript_write_scope(std::atomic<bool>& user_scope, const std::string& scope) {
  // Left unset because both accepted names assign it and anything else returns first. The match is
  // exact, so "User" is refused.
  bool user;
  if (scope == "user")
    user = true;
  else if (scope == "workspace")
    user = false;
  else
    return Err("unknown transcript write scope: " + scope);
  // Reached only with a known scope, so a refused name leaves the flag as it was.
  user_scope.exchange(user);
  log::info(kTarget, "🎯 set_transcript_write_scope: scope={}", scope);
  return nlohmann::json(nullptr);
}

}  // namespace desktop::api
