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
#include "app_updates/update_install.h"
#include "audio/capture_controller.h"
#include "context/deployment.h"
#include "deep_linking/pending_links.h"
#include "keepawake_utils/keepawake_utils.h"
#include "notifications/window_manager.h"
#include "plugins/webdriver/commands.h"
#include "plugins/webdriver/state.h"
#include "runtime/log.h"
#include "services/api_client/api_client.h"
#include "services/api_client/webview_token_provider.h"
#include "services/audio_permissions/audio_permissions.h"
#include "services/device_manager/device_manager.h"
#include "services/device_manager/mock.h"
#include "services/navigation_intent/navigation_intent_store.h"
#include "services/pelda_ipc/commands.h"
#include "services/pelda_ipc/lifecycle.h"
#include "services/pelda_ipc/pelda_link.h"
#include "platform/web_view.h"
#include "shell/page_bridge.h"
#include "shell/state_registry.h"

namespace desktop::lib {
namespace {

using nlohmann::json;
using shell::Invocation;

// The failure of one call; extraction stops at the first.
// A call that ends without an answer (the program is restarting).
struct Unanswered {};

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
  // {"id": string, "result": string|null, "error": string|null}, or the three in that order.
  plugins::webdriver::CallbackPayload callback_payload(std::string_view key) {
    const json& v = required(key);
    plugins::webdriver::CallbackPayload out;
    auto text = [&](const json& field, std::optional<std::string>& into) {
      if (field.is_null()) return;
      if (!field.is_string()) fail(key, wrong_type(field, "a string"));
      into = field.get<std::string>();
    };
    if (v.is_array()) {
      if (v.size() != 3)
        fail(key, v.size() < 3 ? fmt::format("invalid length {}, expected struct CallbackPayload "
                                             "with 3 elements",
                                             v.size())
                               : fmt::format("invalid length {}, expected fewer elements in array",
                                             v.size()));
      if (!v[0].is_string()) fail(key, wrong_type(v[0], "a string"));
      out.id = v[0].get<std::string>();
      text(v[1], out.result);
      text(v[2], out.error);
      return out;
    }
    if (!v.is_object()) fail(key, wrong_type(v, "struct CallbackPayload"));
    if (!v.contains("id")) fail(key, "missing field `id`");
    if (!v["id"].is_string()) fail(key, wrong_type(v["id"], "a string"));
    out.id = v["id"].get<std::string>();
    if (auto it = v.find("result"); it != v.end()) text(*it, out.result);
    if (auto it = v.find("error"); it != v.end()) text(*it, out.error);
    return out;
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

json answer_or_fail(api::CommandResult result) {
  if (!result) throw CallFailure{result.error()};
  return std::move(*result);
}

void done_or_fail(const Status& done) {
  if (!done) throw CallFailure{done.error()};
}

using Task = boost::asio::awaitable<json>;

using Answer = nlohmann::ordered_json;

// ---- Commands that answer on the delivering thread; their objects keep the keys in declared
// order.

Answer report_blank_screen(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto reason = args.string("reason");
  auto url = args.string("url");
  api::report_blank_screen(reason, url);
  return nullptr;
}

Answer request_quit(Invocation&, const DispatcherContext& context) {
  api::request_quit(context.show_quit_confirmation);
  return nullptr;
}

Answer consume_pending_deep_link(Invocation& call, const DispatcherContext&) {
  auto link = Args(call).state<deep_linking::PendingDeepLink>("state")->take();
  return link ? deep_linking::to_json(*link) : Answer(nullptr);
}

Answer consume_pending_auth_callback(Invocation& call, const DispatcherContext&) {
  auto callback = Args(call).state<deep_linking::PendingAuthCallback>("state")->take();
  return callback ? deep_linking::to_json(*callback) : Answer(nullptr);
}

Answer consume_pending_navigation(Invocation& call, const DispatcherContext&) {
  auto store = Args(call).state<services::navigation_intent::NavigationIntentStore>("state");
  return Answer(services::navigation_intent::consume_pending_navigation(*store));
}

Answer ack_navigation_intent(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto store = args.state<services::navigation_intent::NavigationIntentStore>("state");
  auto intent_id = args.string("intentId");
  return Answer(services::navigation_intent::ack_navigation_intent(*store, intent_id));
}

// ---- Commands that run as tasks on the runtime. Arguments are read inside the task.

Task start_mixed_capture(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto controller = args.state<audio::CaptureController>("controller");
  auto meeting_id = args.opt_string("meetingId");
  auto mode = args.opt_string("mode");
  auto skip_intro_panel = args.opt_boolean("skipIntroPanel");
  // The application outlives every call: the providers borrow it.
  std::shared_ptr<shell::AppHandle> app(std::shared_ptr<void>{},
                                        dynamic_cast<shell::AppHandle*>(call.app));
  auto tokens = services::api_client::token_provider_factory(
      std::move(app), std::string(context::deployment::kWebAppUrl));
  auto starting = api::start_mixed_capture(*controller, std::move(tokens), std::move(meeting_id),
                                           std::move(mode), skip_intro_panel);
  co_return answer_or_fail(co_await std::move(starting));
}

Task stop_mixed_capture(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto controller = args.state<audio::CaptureController>("controller");
  auto is_pause = args.opt_boolean("isPause");
  co_return answer_or_fail(co_await api::stop_mixed_capture(*controller, is_pause));
}

Task set_transcriber_role(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto controller = args.state<audio::CaptureController>("controller");
  auto is_transcriber = args.boolean("isTranscriber");
  co_return answer_or_fail(api::set_transcriber_role(*controller, is_transcriber));
}

Task get_capture_state(Invocation& call, const DispatcherContext&) {
  auto controller = Args(call).state<audio::CaptureController>("controller");
  co_return api::get_capture_state(*controller);
}

Task get_transcript_segments(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto controller = args.state<audio::CaptureController>("controller");
  auto count = args.u32("count");
  co_return answer_or_fail(co_await api::get_transcript_segments(*controller, count));
}

Task set_transcript_write_scope(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto scope = args.state<services::api_client::TranscriptWriteScope>("writeScope");
  auto value = args.string("scope");
  co_return answer_or_fail(api::set_transcript_write_scope(scope->user, value));
}

Task simulate_device_change(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto manager = args.state<services::device_manager::DeviceManager>("deviceManager");
  auto device = args.string("deviceName");
  done_or_fail(services::device_manager::simulate_device_change(*manager, device));
  co_return nullptr;
}

Task check_audio_permissions(Invocation& call, const DispatcherContext&) {
  auto checker = Args(call).state<services::audio_permissions::AudioPermissionChecker>("checker");
  co_return api::check_audio_permissions(*checker);
}

Task toggle_update_keepawake_state(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto state = args.state<keepawake_utils::KeepAwakeState>("keepawake");
  auto display = args.boolean("display");
  auto idle = args.boolean("idle");
  auto sleep = args.boolean("sleep");
  done_or_fail(api::toggle_update_keepawake_state(*state, display, idle, sleep));
  co_return nullptr;
}

Task pelda_send_state(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto holder = args.state<services::pelda_ipc::PeldaCoreHolder>("peldaIpc");
  auto capture = args.state<audio::CaptureState>("captureState");
  auto state = args.string("state");
  auto payload = args.opt_any("payload");
  auto sending = services::pelda_ipc::pelda_send_state(std::move(holder), std::move(capture),
                                                       std::move(state), std::move(payload));
  done_or_fail(co_await std::move(sending));
  co_return nullptr;
}

Task pelda_set_enabled(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto lifecycle = args.state<services::pelda_ipc::PeldaLifecycle>("lifecycle");
  auto enabled = args.boolean("enabled");
  auto setting = lifecycle->set_enabled(enabled);
  auto done = co_await std::move(setting);
  done_or_fail(done);
  co_return nullptr;
}

Task show_notification_window(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto capture = args.state<audio::CaptureState>("captureState");
  auto sink = args.state<services::pelda_ipc::PeldaSink>("peldaSink");
  auto notification = args.any("notificationData");
  auto dismiss = args.opt_u64("autoDismissSeconds");
  auto showing = notifications::show_notification_window(std::move(capture), std::move(sink),
                                                         std::move(notification), dismiss);
  co_await std::move(showing);
  co_return nullptr;
}

// ---- Update commands whose answers keep their declared key order.

using OrderedTask = boost::asio::awaitable<nlohmann::ordered_json>;

// No capture guard and no event: the page gets the result as the answer.
OrderedTask check_for_updates(Invocation& call, const DispatcherContext& context) {
  auto pending = Args(call).state<app_updates::PendingUpdate>("pendingUpdate");
  if (!context.updater) not_built(call.command, "the updater");
  auto checking = app_updates::check_for_updates(*context.updater, *pending);
  auto checked = co_await std::move(checking);
  if (!checked) throw CallFailure{checked.error().message()};
  co_return *checked ? nlohmann::ordered_json(**checked) : nlohmann::ordered_json(nullptr);
}

// Where the installation task reports: the page's channel, the window "main", the restart.
app_updates::InstallSinks install_sinks(shell::Channel channel, shell::CommandHost* host) {
  app_updates::InstallSinks sinks;
  sinks.send = [channel](const app_updates::DownloadEvent& event) {
    (void)channel.send(event.to_json());
  };
  sinks.emit_failure = [host](std::string payload) {
    if (!host) return;
    auto detail = shell::event_detail("update_install_failed", nlohmann::json(payload));
    if (!detail) return;
    host->run_on_main([host, detail = std::move(*detail)] {
      (void)host->post_to_page("main", platform::kEventEvent, detail, std::nullopt);
    });
  };
  sinks.restart = [host] {
    if (host) host->restart();
  };
  return sinks;
}

Task install_update(Invocation& call, const DispatcherContext& context) {
  Args args(call);
  auto pending = args.state<app_updates::PendingUpdate>("pendingUpdate");
  auto flag = args.state<app_updates::UpdateInstallFlag>("installInProgress");
  auto capture = args.state<audio::CaptureState>("captureState");
  auto channel = args.channel("onEvent");
  bool restart_after = args.opt_boolean("restartAfter").value_or(false);
  if (!context.updater || !context.clock) not_built(call.command, "the updater");
  auto sinks = install_sinks(channel, call.app);
  auto started =
      app_updates::install_update(*pending, *flag, *capture, [&](app_updates::Update update) {
        context.spawn(app_updates::install_update_in_background(
            std::move(update), context.updater, sinks, flag, restart_after, context.clock));
      });
  if (!started) throw CallFailure{started.error().message()};
  co_return nullptr;
}

Task trigger_update(Invocation& call, const DispatcherContext& context) {
  if (!context.updater) not_built(call.command, "the updater");
  if (!context.clock) not_built(call.command, "the updater");
  Args args(call);
  auto capture = args.state<audio::CaptureState>("captureState");
  auto flag = args.state<app_updates::UpdateInstallFlag>("installInProgress");
  auto* host = call.app;
  auto triggering =
      app_updates::trigger_update(*context.updater, *capture, *flag, *context.clock, [host] {
        if (host) host->restart();
      });
  auto triggered = co_await std::move(triggering);
  if (!triggered) throw CallFailure{triggered.error().message()};
  // Restarting: the page gets no answer.
  if (!*triggered) throw Unanswered{};
  co_return **triggered;
}

OrderedTask get_version(Invocation&, const DispatcherContext& context) {
  co_return app_updates::version_info(context.version);
}

OrderedTask get_app_capabilities(Invocation&, const DispatcherContext& context) {
  co_return app_updates::app_capabilities(context.version);
}

// Its state exists only where the automation bridge is registered.
Task webdriver_callback(Invocation& call, const DispatcherContext&) {
  Args args(call);
  auto payload = args.callback_payload("payload");
  auto state = args.state<plugins::webdriver::WebdriverState>("state");
  auto delivering = plugins::webdriver::webdriver_callback(std::move(state), std::move(payload));
  done_or_fail(co_await std::move(delivering));
  co_return nullptr;
}

// ---- The table: one row per command. A new command is one row here.

using AtOnceHandler = Answer (*)(Invocation&, const DispatcherContext&);
using TaskHandler = Task (*)(Invocation&, const DispatcherContext&);
using OrderedTaskHandler = OrderedTask (*)(Invocation&, const DispatcherContext&);

enum class Runs { AtOnce, AsTask, AsTaskUnanswered, AsOrderedTask };

struct Command {
  std::string_view name;
  Runs runs;
  AtOnceHandler at_once = nullptr;
  TaskHandler task = nullptr;
  OrderedTaskHandler ordered_task = nullptr;
};

constexpr Command at_once(std::string_view name, AtOnceHandler handler) {
  return {name, Runs::AtOnce, handler, nullptr};
}
constexpr Command as_task(std::string_view name, TaskHandler handler) {
  return {name, Runs::AsTask, nullptr, handler};
}
constexpr Command as_ordered_task(std::string_view name, OrderedTaskHandler handler) {
  return {name, Runs::AsOrderedTask, nullptr, nullptr, handler};
}

// The page gets no answer: the program is restarting.
Task restart_app(Invocation& call, const DispatcherContext&) {
  log::info("desktop_lib::app_updates", "Frontend requested app restart...");
  if (call.app) call.app->restart();
  co_return nullptr;
}

constexpr std::array kCommands = {
    as_task("start_mixed_capture", start_mixed_capture),
    as_task("stop_mixed_capture", stop_mixed_capture),
    as_task("set_transcriber_role", set_transcriber_role),
    as_task("get_capture_state", get_capture_state),
    as_task("get_transcript_segments", get_transcript_segments),
    as_task("set_transcript_write_scope", set_transcript_write_scope),
    as_task("simulate_device_change", simulate_device_change),
    as_task("check_audio_permissions", check_audio_permissions),
    as_task("toggle_update_keepawake_state", toggle_update_keepawake_state),
    at_once("report_blank_screen", report_blank_screen),
    at_once("request_quit", request_quit),
    at_once("consume_pending_deep_link", consume_pending_deep_link),
    at_once("consume_pending_auth_callback", consume_pending_auth_callback),
    at_once("consume_pending_navigation", consume_pending_navigation),
    at_once("ack_navigation_intent", ack_navigation_intent),
    as_task("pelda_send_state", pelda_send_state),
    as_task("pelda_set_enabled", pelda_set_enabled),
    as_task("show_notification_window", show_notification_window),
    as_ordered_task("check_for_updates", check_for_updates),
    as_task("install_update", install_update),
    as_task("trigger_update", trigger_update),
    Command{"restart_app", Runs::AsTaskUnanswered, nullptr, restart_app},
    as_ordered_task("get_version", get_version),
    as_ordered_task("get_app_capabilities", get_app_capabilities),
    as_task("webdriver_callback", webdriver_callback),
};

constexpr std::array<std::string_view, kCommands.size()> names_of(
    const decltype(kCommands)& table) {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < table.size(); ++i) names[i] = table[i].name;
  return names;
}
constexpr auto kCommandNames = names_of(kCommands);

const Command* find_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [name](const Command& command) { return command.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

void answer_at_once(Invocation& call, const DispatcherContext& context, AtOnceHandler handler) {
  try {
    call.responder->resolve(handler(call, context));
  } catch (const CallFailure& failure) {
    call.responder->reject(failure.text);
  }
}

boost::asio::awaitable<void> answer_task(Invocation call, DispatcherContext context,
                                         const Command& command) {
  try {
    if (command.runs == Runs::AsOrderedTask) {
      auto answer = command.ordered_task(call, context);
      call.responder->resolve(co_await std::move(answer));
      co_return;
    }
    auto answer = command.task(call, context);
    json value = co_await std::move(answer);
    if (command.runs == Runs::AsTask) call.responder->resolve(value);
  } catch (const CallFailure& failure) {
    call.responder->reject(failure.text);
  } catch (const Unanswered&) {
  }
}

}  // namespace

std::span<const std::string_view> command_names() {
  return kCommandNames;
}

bool runs_at_once(std::string_view command) {
  const Command* found = find_command(command);
  return found && found->runs == Runs::AtOnce;
}

std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

bool invoke_handler(Invocation& call, const DispatcherContext& context) {
  const Command* command = find_command(call.command);
  if (!command) return false;
  if (command->runs == Runs::AtOnce) {
    answer_at_once(call, context, command->at_once);
    return true;
  }
  context.spawn(answer_task(std::move(call), context, *command));
  return true;
}

shell::CommandHandler make_invoke_handler(DispatcherContext context) {
  return [context = std::move(context)](Invocation& call) { return invoke_handler(call, context); };
}

}  // namespace desktop::lib
