#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "audio/capture_controller.h"
#include "deep_linking/pending_links.h"
#include "services/device_manager/device_manager.h"
#include "services/device_manager/mock.h"
#include "shell/app.h"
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

json opt_json(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// Extracts the arguments of `call` in table order and runs its body.
json run_command(Invocation& call) {
  Args args(call);
  const std::string& name = call.command;

  if (name == "start_mixed_capture") {
    args.opt_string("meetingId");
    args.opt_string("mode");
    args.opt_boolean("skipIntroPanel");
    not_built(name, "the capture controller");
  }
  if (name == "stop_mixed_capture") {
    args.opt_boolean("isPause");
    not_built(name, "the capture controller");
  }
  if (name == "set_transcriber_role") {
    args.boolean("isTranscriber");
    not_built(name, "the capture controller");
  }
  if (name == "get_capture_state") {
    // The controller's answer is a view of the capture record; read the record itself until the
    // controller is registered.
    auto state = args.state<audio::CaptureState>("controller");
    auto snapshot = state->state_snapshot();
    return {{"is_capturing", snapshot.is_capturing},
            {"meeting_id", opt_json(snapshot.meeting_id)},
            {"mode", opt_json(snapshot.mode)}};
  }
  if (name == "get_transcript_segments") {
    args.u32("count");
    not_built(name, "the capture controller");
  }
  if (name == "set_transcript_write_scope") {
    args.string("scope");
    not_built(name, "the transcript write scope");
  }
  if (name == "simulate_device_change") {
    auto manager = args.state<services::device_manager::DeviceManager>("deviceManager");
    auto device = args.string("deviceName");
    auto done = services::device_manager::simulate_device_change(*manager, device);
    if (!done) throw CallFailure{done.error()};
    return nullptr;
  }
  if (name == "check_audio_permissions") not_built(name, "the audio permission checker");
  if (name == "toggle_update_keepawake_state") {
    args.boolean("display");
    args.boolean("idle");
    args.boolean("sleep");
    not_built(name, "keep-awake");
  }
  if (name == "report_blank_screen") {
    args.string("reason");
    args.string("url");
    not_built(name, "the application commands");
  }
  if (name == "request_quit") not_built(name, "the application menu");
  if (name == "consume_pending_deep_link") {
    auto slot = args.state<deep_linking::PendingDeepLink>("state");
    auto link = slot->take();
    return link ? deep_linking::to_json(*link) : json(nullptr);
  }
  if (name == "consume_pending_auth_callback") {
    auto slot = args.state<deep_linking::PendingAuthCallback>("state");
    auto callback = slot->take();
    return callback ? deep_linking::to_json(*callback) : json(nullptr);
  }
  if (name == "consume_pending_navigation") not_built(name, "navigation intents");
  if (name == "ack_navigation_intent") {
    args.string("intentId");
    not_built(name, "navigation intents");
  }
  if (name == "pelda_send_state") {
    args.string("state");
    args.opt_any("payload");
    not_built(name, "the companion overlay link");
  }
  if (name == "pelda_set_enabled") {
    args.boolean("enabled");
    not_built(name, "the companion overlay link");
  }
  if (name == "show_notification_window") {
    args.any("notificationData");
    args.opt_u64("autoDismissSeconds");
    not_built(name, "the companion overlay link");
  }
  if (name == "install_update") {
    args.channel("onEvent");
    args.opt_boolean("restartAfter");
    not_built(name, "updates");
  }
  if (name == "webdriver_callback") {
    args.callback_payload("payload");
    not_built(name, "the automation bridge");
  }
  // check_for_updates, trigger_update, restart_app, get_version, get_app_capabilities
  not_built(name, "updates");
}

void answer(Invocation& call) {
  try {
    call.responder->resolve(run_command(call));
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

bool invoke_handler(Invocation& call, const TaskSpawner& spawn) {
  if (std::find(kCommands.begin(), kCommands.end(), call.command) == kCommands.end()) return false;
  if (runs_at_once(call.command)) {
    answer(call);
    return true;
  }
  spawn([call = std::move(call)]() mutable { answer(call); });
  return true;
}

shell::CommandHandler make_invoke_handler(TaskSpawner spawn) {
  return [spawn = std::move(spawn)](Invocation& call) { return invoke_handler(call, spawn); };
}

}  // namespace desktop::lib
