/*
 * Routes a page's command by name to a handler through one constant table, and turns the outcome
 * into a resolve or reject on the call's responder. A handler looks up managed state, reads its
 * arguments strictly, calls the subsystem and returns JSON; the helpers throw on failure, and the
 * two answer functions catch that and reject. Quick commands run on the delivering thread, while
 * the rest are coroutines handed to the context's spawn function. A restart is the exception,
 * since it can end a call without an answer.
 */
#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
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
#include "runtime/strict_json.h"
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

namespace sj = runtime::strict_json;
using nlohmann::json;
using shell::Invocation;

// The failure of one call; extraction stops at the first.
// A call that ends without an answer (the program is restarting).
struct Unanswered {};

// Thrown by the helpers and handlers below and caught in answer_at_once and answer_task, where the
// text becomes the rejection. This lets a handler be written as a straight line with no error path
// of its own.
struct CallFailure {
  std::string text;
};

// Ends the call with the standard argument error. Being noreturn, it lets the code after a check
// rely on the check having passed.
[[noreturn]] void fail(const Invocation& call, std::string_view key, std::string_view reason) {
  throw CallFailure{invalid_args_error(key, call.command, reason)};
}

// The call's JSON arguments, read once by the strict reader in the order the table gives them:
// the first field that is missing, repeated or of the wrong type answers the call.
void read_arguments(const Invocation& call, std::initializer_list<sj::Field> fields) {
  // This must come before the next line, which dereferences begin() and needs at least one field.
  if (fields.size() == 0) return;
  // Problems with the whole body have no key of their own, so they are blamed on the first field
  // in the list. A bytes payload sent to report_blank_screen is reported against "reason".
  std::string_view first = fields.begin()->key;
  if (call.args.is_bytes())
    fail(call, first,
         fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     call.command, first));
  auto parsed = shell::read_arguments(call.args, sj::record_keep(fields));
  if (!parsed) fail(call, first, parsed.error());
  // A body that is no object holds no keys.
  static const sj::Value kNoKeys = [] {
    sj::Value v;
    v.kind = sj::Value::Kind::Object;
    return v;
  }();
  // A body such as null or an array is therefore read as an empty object. A required field then
  // fails as missing, while a command whose fields are all optional goes on with none of them set.
  const sj::Value& body = parsed->kind == sj::Value::Kind::Object ? *parsed : kNoKeys;
  // The first callback words a missing key, and the second wraps a reason with the key and the
  // command name. Both borrow the call, which outlives this read.
  sj::Shape shape{"the arguments",
                  "",
                  true,
                  true,
                  [&call](std::string_view key) {
                    return fmt::format("command {} missing required key {}", call.command, key);
                  },
                  [&call](std::string_view key, std::string_view reason) {
                    return invalid_args_error(key, call.command, reason);
                  }};
  if (auto read = sj::read_struct(body, shape, fields); !read) throw CallFailure{read.error()};
}

// {"id": string, "result": string|null, "error": string|null}, or the three in that order.
Status read_callback_payload(const sj::Value& v, plugins::webdriver::CallbackPayload& out) {
  // Only "id" has to be present. The second text given here names the form with three elements in
  // sequence.
  return sj::read_struct(v, {"struct CallbackPayload", "struct CallbackPayload with 3 elements"},
                         {sj::required("id", out.id), sj::optional("result", out.result),
                          sj::optional("error", out.error)});
}

// Built by hand because the value is a nested structure with its own reader. The field keeps a
// reference to out, so out must live until the arguments have been read.
sj::Field callback_payload(std::string_view key, plugins::webdriver::CallbackPayload& out) {
  return {key, sj::Presence::Required,
          [&out](const sj::Value& v) { return read_callback_payload(v, out); }, sj::Keep{}};
}

// A value that isn't a string, or a string that from_reference can't turn into a channel, leaves
// out empty and is reported as a type error. After a successful read out is therefore set, and
// install_update relies on that.
sj::Field channel(std::string_view key, const Invocation& call,
                  std::optional<shell::Channel>& out) {
  return {key, sj::Presence::Required,
          [&call, &out](const sj::Value& v) -> Status {
            if (v.kind == sj::Value::Kind::String)
              out = shell::Channel::from_reference(v.text, call);
            if (!out) return Err(sj::invalid_type(v, "a channel reference"));
            return {};
          },
          sj::Keep{sj::Keep::Form::Scalar, {}}};
}

// Finds managed state by its type and throws when the call has no application or the lookup fails,
// so handlers use the result without a check. The returned shared_ptr also keeps the object alive
// while a task that holds it is suspended.
template <class T>
std::shared_ptr<T> state(const Invocation& call, std::string_view key) {
  if (!call.app) throw CallFailure{shell::state_not_managed_error(key, call.command)};
  auto value = call.app->states().get_for<T>(key, call.command);
  if (!value) throw CallFailure{value.error()};
  return *value;
}

// Answers that a command's subsystem is not part of this build yet.
[[noreturn]] void not_built(std::string_view command, std::string_view subsystem) {
  throw CallFailure{
      fmt::format("command {} is not available: {} is not built yet", command, subsystem)};
}

// Takes the result by value so that the JSON can be moved out instead of copied.
json answer_or_fail(api::CommandResult result) {
  if (!result) throw CallFailure{result.error()};
  return std::move(*result);
}

// The counterpart for operations that yield no value; such handlers then return null, which the
// page sees as plain success.
void done_or_fail(const Status& done) {
  if (!done) throw CallFailure{done.error()};
}

using Task = boost::asio::awaitable<json>;

using Answer = nlohmann::ordered_json;

// ---- Commands that answer on the delivering thread; their objects keep the keys in declared
// order.

Answer report_blank_screen(Invocation& call, const DispatcherContext&) {
  std::string reason, url;
  read_arguments(call, {sj::required("reason", reason), sj::required("url", url)});
  api::report_blank_screen(reason, url);
  return nullptr;
}

Answer request_quit(Invocation&, const DispatcherContext& context) {
  api::request_quit(context.show_quit_confirmation);
  return nullptr;
}

Answer consume_pending_deep_link(Invocation& call, const DispatcherContext&) {
  // An empty result isn't an error: the page gets null when no link is waiting.
  auto link = state<deep_linking::PendingDeepLink>(call, "state")->take();
  return link ? deep_linking::to_json(*link) : Answer(nullptr);
}

Answer consume_pending_auth_callback(Invocation& call, const DispatcherContext&) {
  auto callback = state<deep_linking::PendingAuthCallback>(call, "state")->take();
  return callback ? deep_linking::to_json(*callback) : Answer(nullptr);
}

Answer consume_pending_navigation(Invocation& call, const DispatcherContext&) {
  auto store = state<services::navigation_intent::NavigationIntentStore>(call, "state");
  return Answer(services::navigation_intent::consume_pending_navigation(*store));
}

Answer ack_navigation_intent(Invocation& call, const DispatcherContext&) {
  auto store = state<services::navigation_intent::NavigationIntentStore>(call, "state");
  std::string intent_id;
  read_arguments(call, {sj::required("intentId", intent_id)});
  return Answer(services::navigation_intent::ack_navigation_intent(*store, intent_id));
}

// ---- Commands that run as tasks on the runtime. Arguments are read inside the task.

Task start_mixed_capture(Invocation& call, const DispatcherContext&) {
  // State is looked up before the arguments are read, so when both are wrong the page hears about
  // the state. Most handlers here keep this order, and swapping it would change which error is
  // reported.
  auto controller = state<audio::CaptureController>(call, "controller");
  std::optional<std::string> meeting_id, mode;
  std::optional<bool> skip_intro_panel;
  read_arguments(call, {sj::optional("meetingId", meeting_id), sj::optional("mode", mode),
                        sj::optional("skipIntroPanel", skip_intro_panel)});
  // The application outlives every call: the providers borrow it.
  std::shared_ptr<shell::AppHandle> app(std::shared_ptr<void>{},
                                        dynamic_cast<shell::AppHandle*>(call.app));
  // The app pointer was built from an empty owner, so it has no reference count and destroys
  // nothing. The cast gives null when the host isn't an AppHandle.
  auto tokens = services::api_client::token_provider_factory(
      std::move(app), std::string(context::deployment::kWebAppUrl));
  auto starting = api::start_mixed_capture(*controller, std::move(tokens), std::move(meeting_id),
                                           std::move(mode), skip_intro_panel);
  co_return answer_or_fail(co_await std::move(starting));
}

Task stop_mixed_capture(Invocation& call, const DispatcherContext&) {
  auto controller = state<audio::CaptureController>(call, "controller");
  std::optional<bool> is_pause;
  read_arguments(call, {sj::optional("isPause", is_pause)});
  co_return answer_or_fail(co_await api::stop_mixed_capture(*controller, is_pause));
}

Task set_transcriber_role(Invocation& call, const DispatcherContext&) {
  auto controller = state<audio::CaptureController>(call, "controller");
  bool is_transcriber = false;
  read_arguments(call, {sj::required("isTranscriber", is_transcriber)});
  // Nothing is awaited here, yet the command is a task, so it runs where the context's spawn
  // function puts it and not on the delivering thread.
  co_return answer_or_fail(api::set_transcriber_role(*controller, is_transcriber));
}

Task get_capture_state(Invocation& call, const DispatcherContext&) {
  auto controller = state<audio::CaptureController>(call, "controller");
  co_return api::get_capture_state(*controller);
}

Task get_transcript_segments(Invocation& call, const DispatcherContext&) {
  auto controller = state<audio::CaptureController>(call, "controller");
  std::uint32_t count = 0;
  read_arguments(call, {sj::required("count", count)});
  co_return answer_or_fail(co_await api::get_transcript_segments(*controller, count));
}

Task set_transcript_write_scope(Invocation& call, const DispatcherContext&) {
  auto scope = state<services::api_client::TranscriptWriteScope>(call, "writeScope");
  std::string value;
  read_arguments(call, {sj::required("scope", value)});
  // Only the user member of the registered state is handed on, not the whole object.
  co_return answer_or_fail(api::set_transcript_write_scope(scope->user, value));
}

Task simulate_device_change(Invocation& call, const DispatcherContext&) {
  auto manager = state<services::device_manager::DeviceManager>(call, "deviceManager");
  std::string device;
  read_arguments(call, {sj::required("deviceName", device)});
  done_or_fail(services::device_manager::simulate_device_change(*manager, device));
  co_return nullptr;
}

Task check_audio_permissions(Invocation& call, const DispatcherContext&) {
  auto checker = state<services::audio_permissions::AudioPermissionChecker>(call, "checker");
  co_return api::check_audio_permissions(*checker);
}

Task toggle_update_keepawake_state(Invocation& call, const DispatcherContext&) {
  auto keepawake = state<keepawake_utils::KeepAwakeState>(call, "keepawake");
  bool display = false, idle = false, sleep = false;
  // All three flags are required because an update replaces the whole held request. A page that
  // wants to change one flag must send the other two again, and sending all three as false keeps
  // nothing awake.
  read_arguments(call, {sj::required("display", display), sj::required("idle", idle),
                        sj::required("sleep", sleep)});
  done_or_fail(api::toggle_update_keepawake_state(*keepawake, display, idle, sleep));
  co_return nullptr;
}

Task pelda_send_state(Invocation& call, const DispatcherContext&) {
  auto holder = state<services::pelda_ipc::PeldaCoreHolder>(call, "peldaIpc");
  auto capture = state<records::CaptureState>(call, "captureState");
  std::string name;
  std::optional<sj::Value> payload;
  // The payload is the body's to judge, after the state's name: only what it reads is built.
  read_arguments(call, {sj::required("state", name),
                        {"payload", sj::Presence::Optional,
                         [&payload](const sj::Value& v) { return sj::read(v, payload); },
                         services::pelda_ipc::state_payload_keep()}});
  // The states, the name and the payload are moved into the operation, so none of these locals may
  // be used after this line.
  auto sending = services::pelda_ipc::pelda_send_state(std::move(holder), std::move(capture),
                                                       std::move(name), std::move(payload));
  done_or_fail(co_await std::move(sending));
  co_return nullptr;
}

Task pelda_set_enabled(Invocation& call, const DispatcherContext&) {
  auto lifecycle = state<services::pelda_ipc::PeldaLifecycle>(call, "lifecycle");
  bool enabled = false;
  read_arguments(call, {sj::required("enabled", enabled)});
  auto setting = lifecycle->set_enabled(enabled);
  auto done = co_await std::move(setting);
  done_or_fail(done);
  co_return nullptr;
}

Task show_notification_window(Invocation& call, const DispatcherContext&) {
  auto capture = state<records::CaptureState>(call, "captureState");
  auto sink = state<services::pelda_ipc::PeldaSink>(call, "peldaSink");
  json notification;
  std::optional<std::uint64_t> dismiss;
  read_arguments(call, {sj::required("notificationData", notification),
                        sj::optional("autoDismissSeconds", dismiss)});
  auto showing = notifications::show_notification_window(std::move(capture), std::move(sink),
                                                         std::move(notification), dismiss);
  co_await std::move(showing);
  co_return nullptr;
}

// ---- Update commands whose answers keep their declared key order.

using OrderedTask = boost::asio::awaitable<nlohmann::ordered_json>;

// No capture guard and no event: the page gets the result as the answer.
OrderedTask check_for_updates(Invocation& call, const DispatcherContext& context) {
  // This comes before the updater check, so the pending-update state must be registered even where
  // there is no updater; otherwise its absence is what gets reported.
  auto pending = state<app_updates::PendingUpdate>(call, "pendingUpdate");
  if (!context.updater) not_built(call.command, "the updater");
  auto checking = app_updates::check_for_updates(*context.updater, *pending);
  auto checked = co_await std::move(checking);
  if (!checked) throw CallFailure{checked.error().message()};
  // Two layers are unwrapped here. The error was handled above, so *checked is an optional: empty
  // means there is no update and answers null, and a filled one is converted to JSON.
  co_return *checked ? nlohmann::ordered_json(**checked) : nlohmann::ordered_json(nullptr);
}

// Where the installation task reports: the page's channel, the window "main", the restart.
app_updates::InstallSinks install_sinks(shell::Channel channel, shell::CommandHost* host) {
  // The sinks are used by a task that can outlive the call, so they capture the channel and the
  // host pointer by value and nothing from the call itself. The host is borrowed and must outlive
  // the installation.
  app_updates::InstallSinks sinks;
  sinks.send = [channel](const app_updates::DownloadEvent& event) {
    (void)channel.send(event.to_json());
  };
  sinks.emit_failure = [host](std::string payload) {
    if (!host) return;
    // The payload string is wrapped as a JSON string, not parsed. If the event can't be built, the
    // report is dropped, as there is no call left to reject.
    auto detail = shell::event_detail("update_install_failed", nlohmann::json(payload));
    if (!detail) return;
    // Posting is moved to the main thread, and the text travels inside the job because this
    // function has returned by the time it runs. The target is the window labelled "main",
    // whichever page asked for the update.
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
  auto pending = state<app_updates::PendingUpdate>(call, "pendingUpdate");
  auto flag = state<app_updates::UpdateInstallFlag>(call, "installInProgress");
  auto capture = state<records::CaptureState>(call, "captureState");
  std::optional<shell::Channel> on_event;
  std::optional<bool> restart_after;
  read_arguments(call,
                 {channel("onEvent", call, on_event), sj::optional("restartAfter", restart_after)});
  if (!context.updater || !context.clock) not_built(call.command, "the updater");
  // The dereference needs no check: the channel field is required, and reading it fails unless
  // on_event was set.
  auto sinks = install_sinks(*on_event, call.app);
  // The installation runs as a separate task, so the null answer means that it was started, not
  // that it finished. Progress goes through the sinks. A missing restartAfter counts as false.
  auto started =
      app_updates::install_update(*pending, *flag, *capture, [&](app_updates::Update update) {
        context.spawn(app_updates::install_update_in_background(
            std::move(update), context.updater, sinks, flag, restart_after.value_or(false),
            context.clock));
      });
  if (!started) throw CallFailure{started.error().message()};
  co_return nullptr;
}

Task trigger_update(Invocation& call, const DispatcherContext& context) {
  // Here the updater and the clock are checked before any state is looked up, so without them this
  // command reports "not built yet" even if the states are missing too.
  if (!context.updater) not_built(call.command, "the updater");
  if (!context.clock) not_built(call.command, "the updater");
  auto capture = state<records::CaptureState>(call, "captureState");
  auto flag = state<app_updates::UpdateInstallFlag>(call, "installInProgress");
  auto* host = call.app;
  auto triggering =
      app_updates::trigger_update(*context.updater, *capture, *flag, *context.clock, [host] {
        if (host) host->restart();
      });
  auto triggered = co_await std::move(triggering);
  // The result has three outcomes: an error rejects the call, an empty optional means a restart is
  // under way, and a value is the answer.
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
  plugins::webdriver::CallbackPayload payload;
  // Unlike most handlers, this one reads its arguments first, so a malformed payload is reported
  // even where the automation state isn't registered.
  read_arguments(call, {callback_payload("payload", payload)});
  auto waiting = state<plugins::webdriver::WebdriverState>(call, "state");
  auto delivering = plugins::webdriver::webdriver_callback(std::move(waiting), std::move(payload));
  done_or_fail(co_await std::move(delivering));
  co_return nullptr;
}

// ---- The table: one row per command. A new command is one row here.

using AtOnceHandler = Answer (*)(Invocation&, const DispatcherContext&);
using TaskHandler = Task (*)(Invocation&, const DispatcherContext&);
using OrderedTaskHandler = OrderedTask (*)(Invocation&, const DispatcherContext&);

// Selects both where a handler runs and what happens to its result. AsTaskUnanswered uses the same
// handler type as AsTask but drops the value on success; a CallFailure still rejects the call.
enum class Runs { AtOnce, AsTask, AsTaskUnanswered, AsOrderedTask };

// One of the three handler pointers is set, and it must be the one that runs selects. The pointer
// is called without a null check, so a mismatched row would call through null.
struct Command {
  std::string_view name;
  Runs runs;
  AtOnceHandler at_once = nullptr;
  TaskHandler task = nullptr;
  OrderedTaskHandler ordered_task = nullptr;
};

// These builders set the tag and its pointer together, and the parameter type makes the compiler
// refuse a handler of the wrong kind.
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
  // Without a host nothing restarts, and the page still gets no answer, because this command's row
  // is marked AsTaskUnanswered and the null below is discarded.
  if (call.app) call.app->restart();
  co_return nullptr;
}

// Names must be unique, since the search stops at the first match and a second row with the same
// name would never be reached. The array takes its size from the rows, so adding one needs no
// count changed.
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

// Copies the names out at compile time, so the published list follows the table and can't drift
// from it.
constexpr std::array<std::string_view, kCommands.size()> names_of(
    const decltype(kCommands)& table) {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < table.size(); ++i) names[i] = table[i].name;
  return names;
}
constexpr auto kCommandNames = names_of(kCommands);

// A linear search over a short table. The pointer refers to a constant with static lifetime, so a
// task may keep it for as long as it runs.
const Command* find_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [name](const Command& command) { return command.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

// The handler has finished before resolve is called, so a CallFailure leads to a single rejection
// and never to both answers.
void answer_at_once(Invocation& call, const DispatcherContext& context, AtOnceHandler handler) {
  try {
    call.responder->resolve(handler(call, context));
  } catch (const CallFailure& failure) {
    call.responder->reject(failure.text);
  }
}

// The call and the context are taken by value so that they live in the coroutine's own frame.
// Handlers hold references to them across suspensions, after invoke_handler has returned. The
// command can stay a reference because it points into the constant table.
boost::asio::awaitable<void> answer_task(Invocation call, DispatcherContext context,
                                         const Command& command) {
  try {
    // Ordered answers need their own branch because converting them to plain json would sort the
    // keys and lose the declared order.
    if (command.runs == Runs::AsOrderedTask) {
      auto answer = command.ordered_task(call, context);
      call.responder->resolve(co_await std::move(answer));
      co_return;
    }
    auto answer = command.task(call, context);
    json value = co_await std::move(answer);
    // The handler is awaited whatever the tag says, so its work is complete before the value is
    // sent or dropped.
    if (command.runs == Runs::AsTask) call.responder->resolve(value);
  } catch (const CallFailure& failure) {
    call.responder->reject(failure.text);
  } catch (const Unanswered&) {
  }
}

}  // namespace

// The span views static storage, so callers may keep it.
std::span<const std::string_view> command_names() {
  return kCommandNames;
}

bool dispatches(std::string_view command) {
  return find_command(command) != nullptr;
}

// False covers two cases: a command that runs as a task and a name that isn't in the table. Use
// dispatches to tell them apart.
bool runs_at_once(std::string_view command) {
  const Command* found = find_command(command);
  return found && found->runs == Runs::AtOnce;
}

// For key "url" and command "report_blank_screen" the text begins: invalid args `url` for command
// `report_blank_screen`.
std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// False means the name is unknown and the call is unchanged, so another handler can try it. True
// means the call was taken, though for a task the answer may come later or, on a restart, not at
// all.
bool invoke_handler(Invocation& call, const DispatcherContext& context) {
  const Command* command = find_command(call.command);
  if (!command) return false;
  if (command->runs == Runs::AtOnce) {
    answer_at_once(call, context, command->at_once);
    return true;
  }
  // The call is moved into the task, so the caller must not use it after getting true for such a
  // command. The context is copied, which lets the task outlive the handler that started it.
  context.spawn(answer_task(std::move(call), context, *command));
  return true;
}

// The returned handler owns its context, and each call borrows it from there.
shell::CommandHandler make_invoke_handler(DispatcherContext context) {
  return [context = std::move(context)](Invocation& call) { return invoke_handler(call, context); };
}

}  // namespace desktop::lib
