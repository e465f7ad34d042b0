#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "api/app_commands.h"
#include "api/capture_commands.h"
#include "app_updates/app_updates.h"
#include "audio/capture_controller.h"
#include "deep_linking/pending_links.h"
#include "keepawake_utils/keepawake_utils.h"
#include "runtime/log.h"
#include "services/api_client/api_client.h"
#include "services/audio_permissions/audio_permissions.h"
#include "services/device_manager/device_manager.h"
#include "services/device_manager/mock.h"
#include "services/navigation_intent/navigation_intent_store.h"
#include "services/pelda_ipc/pelda_link.h"
#include "shell/state_registry.h"

namespace desktop::lib {
namespace {

using nlohmann::json;
using shell::Invocation;

constexpr std::array<std::string_view, 25> kCommands = {
    "start_mixed_capture",
    "stop_mixed_capture",
    "set_transcriber_role",
    "get_capture_state",
    "get_transcript_segments",
    "set_transcript_write_scope",
    "simulate_device_change",
    "check_audio_permissions",
    "toggle_update_keepawake_state",
    "report_blank_screen",
    "request_quit",
    "consume_pending_deep_link",
    "consume_pending_auth_callback",
    "consume_pending_navigation",
    "ack_navigation_intent",
    "pelda_send_state",
    "pelda_set_enabled",
    "show_notification_window",
    "check_for_updates",
    "install_update",
    "trigger_update",
    "restart_app",
    "get_version",
    "get_app_capabilities",
    "webdriver_callback",
};

constexpr std::array<std::string_view, 6> kAtOnce = {
    "report_blank_screen",        "request_quit",
    "consume_pending_deep_link",  "consume_pending_auth_callback",
    "consume_pending_navigation", "ack_navigation_intent",
};

// The failure of one call; extraction stops at the first.
struct CallFailure {
  std::string text;
};

std::string type_name(const json& value) {
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "floating point";
  return value.type_name();
}

std::string wrong_type(const json& value, std::string_view expected) {
  std::string shown = value.is_null() ? "null" : type_name(value) + " `" + value.dump() + "`";
  return fmt::format("invalid type: {}, expected {}", shown, expected);
}

// The arguments of one call, read in declaration order.
class Args {
 public:
  explicit Args(const Invocation& call) : call_(call) {}

  std::string string(std::string_view key) {
    const json& v = required(key);
    if (!v.is_string()) fail(key, wrong_type(v, "a string"));
    return v.get<std::string>();
  }
  std::optional<std::string> opt_string(std::string_view key) {
    const json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, wrong_type(*v, "a string"));
    return v->get<std::string>();
  }
  bool boolean(std::string_view key) {
    const json& v = required(key);
    if (!v.is_boolean()) fail(key, wrong_type(v, "a boolean"));
    return v.get<bool>();
  }
  std::optional<bool> opt_boolean(std::string_view key) {
    const json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail(key, wrong_type(*v, "a boolean"));
    return v->get<bool>();
  }
  std::uint32_t u32(std::string_view key) {
    auto n = unsigned_value(key, required(key), "u32");
    if (n > std::numeric_limits<std::uint32_t>::max())
      fail(key, fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  std::optional<std::uint64_t> opt_u64(std::string_view key) {
    const json* v = optional(key);
    if (!v) return std::nullopt;
    return unsigned_value(key, *v, "u64");
  }
  json any(std::string_view key) { return required(key); }
  std::optional<json> opt_any(std::string_view key) {
    const json* v = optional(key);
    return v ? std::optional<json>(*v) : std::nullopt;
  }
  // {"id": string, "result": string|null, "error": string|null}
  json callback_payload(std::string_view key) {
    const json& v = required(key);
    if (!v.is_object()) fail(key, wrong_type(v, "struct CallbackPayload"));
    if (!v.contains("id")) fail(key, "missing field `id`");
    if (!v["id"].is_string()) fail(key, wrong_type(v["id"], "a string"));
    for (const char* field : {"result", "error"}) {
      if (v.contains(field) && !v[field].is_null() && !v[field].is_string())
        fail(key, wrong_type(v[field], "a string"));
    }
    return v;
  }
  shell::Channel channel(std::string_view key) {
    const json& v = required(key);
    auto channel = shell::Channel::from_json(v, call_);
    if (!channel) fail(key, wrong_type(v, "a channel reference"));
    return *channel;
  }

  template <class T>
  std::shared_ptr<T> state(std::string_view key) {
    if (!call_.app) throw CallFailure{shell::state_not_managed_error(key, call_.command)};
    auto value = call_.app->states().get_for<T>(key, call_.command);
    if (!value) throw CallFailure{value.error()};
    return *value;
  }

 private:
  [[noreturn]] void fail(std::string_view key, std::string_view reason) {
    throw CallFailure{invalid_args_error(key, call_.command, reason)};
  }
  void refuse_bytes(std::string_view key) {
    if (call_.args.is_bytes())
      fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                            "payload",
                            call_.command, key));
  }
  const json* lookup(std::string_view key) const {
    const json& body = call_.args.json;
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  }
  const json& required(std::string_view key) {
    refuse_bytes(key);
    const json* v = lookup(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", call_.command, key));
    return *v;
  }
  const json* optional(std::string_view key) {
    refuse_bytes(key);
    const json* v = lookup(key);
    return v && !v->is_null() ? v : nullptr;
  }
  std::uint64_t unsigned_value(std::string_view key, const json& v, std::string_view expected) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer())
      fail(key, fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(),
                            expected));
    fail(key, wrong_type(v, expected));
  }

  const Invocation& call_;
};

// Answers that a command's subsystem is not part of this build yet.
[[noreturn]] void not_built(std::string_view command, std::string_view subsystem) {
  throw CallFailure{
      fmt::format("command {} is not available: {} is not built yet", command, subsystem)};
}

using Task = boost::asio::awaitable<json>;

// The six commands that answer on the delivering thread.
json run_at_once(Invocation& call, const DispatcherContext& context) {
  Args args(call);
  const std::string& name = call.command;
  if (name == "report_blank_screen") {
    auto reason = args.string("reason");
    auto url = args.string("url");
    api::report_blank_screen(reason, url);
    return nullptr;
  }
  if (name == "request_quit") {
    api::request_quit(context.show_quit_confirmation);
    return nullptr;
  }
  if (name == "consume_pending_deep_link") {
    auto link = args.state<deep_linking::PendingDeepLink>("state")->take();
    return link ? deep_linking::to_json(*link) : json(nullptr);
  }
  if (name == "consume_pending_auth_callback") {
    auto callback = args.state<deep_linking::PendingAuthCallback>("state")->take();
    return callback ? deep_linking::to_json(*callback) : json(nullptr);
  }
  auto store = args.state<services::navigation_intent::NavigationIntentStore>("state");
  if (name == "consume_pending_navigation")
    return services::navigation_intent::consume_pending_navigation(*store);
  auto intent_id = args.string("intentId");
  return services::navigation_intent::ack_navigation_intent(*store, intent_id);
}

json answer_or_fail(api::CommandResult result) {
  if (!result) throw CallFailure{result.error()};
  return std::move(*result);
}

Task capture_task(Invocation& call) {
  Args args(call);
  const std::string& name = call.command;
  auto controller = args.state<audio::CaptureController>("controller");
  if (name == "start_mixed_capture") {
    args.opt_string("meetingId");
    args.opt_string("mode");
    args.opt_boolean("skipIntroPanel");
    not_built(name, "the audio worker");
  }
  if (name == "stop_mixed_capture") {
    auto is_pause = args.opt_boolean("isPause");
    co_return answer_or_fail(co_await api::stop_mixed_capture(*controller, is_pause));
  }
  if (name == "set_transcriber_role") {
    auto is_transcriber = args.boolean("isTranscriber");
    co_return answer_or_fail(api::set_transcriber_role(*controller, is_transcriber));
  }
  if (name == "get_capture_state") co_return api::get_capture_state(*controller);
  auto count = args.u32("count");
  co_return answer_or_fail(co_await api::get_transcript_segments(*controller, count));
}

// Every command that runs as a task on the runtime.
Task run_task(Invocation& call, const DispatcherContext& context) {
  Args args(call);
  const std::string& name = call.command;
  if (name == "start_mixed_capture" || name == "stop_mixed_capture" ||
      name == "set_transcriber_role" || name == "get_capture_state" ||
      name == "get_transcript_segments")
    co_return co_await capture_task(call);
  if (name == "set_transcript_write_scope") {
    auto scope = args.state<services::api_client::TranscriptWriteScope>("writeScope");
    auto value = args.string("scope");
    co_return answer_or_fail(api::set_transcript_write_scope(scope->user, value));
  }
  if (name == "simulate_device_change") {
    auto manager = args.state<services::device_manager::DeviceManager>("deviceManager");
    auto device = args.string("deviceName");
    auto done = services::device_manager::simulate_device_change(*manager, device);
    if (!done) throw CallFailure{done.error()};
    co_return nullptr;
  }
  if (name == "check_audio_permissions") {
    auto checker = args.state<services::audio_permissions::AudioPermissionChecker>("checker");
    co_return api::check_audio_permissions(*checker);
  }
  if (name == "toggle_update_keepawake_state") {
    auto state = args.state<keepawake_utils::KeepAwakeState>("keepawake");
    auto display = args.boolean("display");
    auto idle = args.boolean("idle");
    auto sleep = args.boolean("sleep");
    auto done = api::toggle_update_keepawake_state(*state, display, idle, sleep);
    if (!done) throw CallFailure{done.error()};
    co_return nullptr;
  }
  if (name == "pelda_send_state") {
    args.state<services::pelda_ipc::PeldaIpcCoreHolder>("peldaIpc");
    args.state<audio::CaptureState>("captureState");
    args.string("state");
    args.opt_any("payload");
    not_built(name, "the companion overlay link");
  }
  if (name == "pelda_set_enabled") {
    args.state<services::pelda_ipc::PeldaLifecycle>("lifecycle");
    args.boolean("enabled");
    not_built(name, "the companion overlay link");
  }
  if (name == "show_notification_window") {
    args.state<audio::CaptureState>("captureState");
    args.state<services::pelda_ipc::PeldaSink>("peldaSink");
    args.any("notificationData");
    args.opt_u64("autoDismissSeconds");
    not_built(name, "the companion overlay link");
  }
  if (name == "check_for_updates") {
    args.state<app_updates::PendingUpdate>("pendingUpdate");
    not_built(name, "updates");
  }
  if (name == "install_update") {
    args.state<app_updates::PendingUpdate>("pendingUpdate");
    args.state<app_updates::UpdateInstallFlag>("installInProgress");
    args.state<audio::CaptureState>("captureState");
    args.channel("onEvent");
    args.opt_boolean("restartAfter");
    not_built(name, "updates");
  }
  if (name == "trigger_update") not_built(name, "updates");
  if (name == "get_version") co_return app_updates::version_info(context.version);
  if (name == "get_app_capabilities") co_return app_updates::app_capabilities(context.version);
  // webdriver_callback: its state exists only where the automation bridge is registered.
  args.callback_payload("payload");
  args.state<WebdriverState>("state");
  not_built(name, "the automation bridge");
}

void answer_at_once(Invocation& call, const DispatcherContext& context) {
  try {
    call.responder->resolve(run_at_once(call, context));
  } catch (const CallFailure& failure) {
    call.responder->reject(failure.text);
  }
}

boost::asio::awaitable<void> answer_task(Invocation call, DispatcherContext context) {
  if (call.command == "restart_app") {
    // The page gets no answer: the program is restarting.
    log::info("desktop_lib::app_updates", "Frontend requested app restart...");
    if (call.app) call.app->restart();
    co_return;
  }
  try {
    call.responder->resolve(co_await run_task(call, context));
  } catch (const CallFailure& failure) {
    call.responder->reject(failure.text);
  }
}

}  // namespace

std::span<const std::string_view> command_names() {
  return kCommands;
}

bool runs_at_once(std::string_view command) {
  return std::find(kAtOnce.begin(), kAtOnce.end(), command) != kAtOnce.end();
}

std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

bool invoke_handler(Invocation& call, const DispatcherContext& context) {
  if (std::find(kCommands.begin(), kCommands.end(), call.command) == kCommands.end()) return false;
  if (runs_at_once(call.command)) {
    answer_at_once(call, context);
    return true;
  }
  context.spawn(answer_task(std::move(call), context));
  return true;
}

shell::CommandHandler make_invoke_handler(DispatcherContext context) {
  return [context = std::move(context)](Invocation& call) { return invoke_handler(call, context); };
}

}  // namespace desktop::lib
