// The dispatcher against the fake shell: names, argument extraction and its failure texts,
// which commands answer at once and which go to the runtime.
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <atomic>
#include <mutex>

#include "app_updates/app_updates.h"
#include "audio/capture_controller.h"
#include "context/app_permissions.h"
#include "deep_linking/pending_links.h"
#include "fakes/capture_fixture.h"
#include "keepawake_utils/keepawake_utils.h"
#include "services/api_client/api_client.h"
#include "services/navigation_intent/navigation_intent_store.h"
#include "services/pelda_ipc/pelda_link.h"
#include "platform/fake/fake_platform.h"
#include "services/device_manager/mock.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {

using nlohmann::json;

// The defaults stand for a refusal with a null value; `call` builds one of these only when the
// responder has actually run.
struct Answer {
  bool ok = false;
  json value;
};

// Each test gets its own application, with the capture controller as the only state managed from
// the start; a test adds whatever else its commands need. Members are destroyed in reverse order,
// so `fakes`, whose bundle the application is built from, has to stay declared before `app`.
struct Dispatcher : fakes::CaptureFixture {
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  // Counts tasks ever handed to the runtime and is never lowered, so comparing it before and after
  // a call tells whether that call spawned anything.
  std::atomic<int> tasks{0};
  // Counts tasks not yet finished. It is raised before the task is spawned, so it cannot read zero
  // while a task is still on its way to `io_`.
  std::atomic<int> running{0};
  DispatcherContext context{[this](boost::asio::awaitable<void> task) {
                              ++tasks;
                              ++running;
                              // The completion handler takes the exception and drops it. A task
                              // that throws still counts as finished, and the test notices it only
                              // through the answer that never came.
                              boost::asio::co_spawn(io_, std::move(task),
                                                    [this](std::exception_ptr) { --running; });
                            },
                            "1.2.3",
                            {}};

  Dispatcher() { app.manage(controller_); }
  // The tasks use the application; let them finish before it goes.
  ~Dispatcher() override {
    // The destructor body runs before any member is destroyed, so the application and the context
    // are still whole during this wait. Running out of time is recorded as a failure but does not
    // stop the destruction.
    EXPECT_TRUE(fakes::wait_until([this] { return running == 0; }));
  }

  // Calls `command` and waits for its answer; nothing when it was not answered.
  std::optional<Answer> call(const std::string& command, shell::InvokeBody body,
                             bool* handled = nullptr) {
    // Guards `answer`, which a spawned task may write through the responder while the wait below
    // is looking at it.
    std::mutex mutex;
    std::optional<Answer> answer;
    shell::Invocation invocation;
    invocation.command = command;
    invocation.args = std::move(body);
    invocation.app = &app;
    invocation.responder = std::make_shared<shell::Responder>([&](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      // The text is parsed whether the command succeeded or not, so an error also has to arrive as
      // JSON, a quoted string and not bare words.
      answer = Answer{ok, json::parse(text)};
    });
    // False means that no command has this name. There is then nothing to wait for, and the caller
    // gets an empty optional at once.
    bool took = invoke_handler(invocation, context);
    if (handled) *handled = took;
    if (took) {
      // The result of the wait is not checked here: if time runs out, `answer` stays empty and the
      // caller's ASSERT_TRUE on it fails.
      fakes::wait_until([&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
      });
    }
    std::lock_guard lock(mutex);
    return answer;
  }
  // The arguments as a page's request carries them.
  std::optional<Answer> call_text(const std::string& command, const std::string& args) {
    shell::InvokeBody body;
    // The request is joined as text and never goes through a JSON tree, so repeated keys and
    // spellings such as `1e2` reach the reader unchanged. With `get_version` and `{}` it reads
    // {"id":1,"cmd":"get_version","args":{}}. The command name is not escaped, so it must not hold
    // quotes or backslashes.
    body.request = std::make_shared<const std::string>(R"({"id":1,"cmd":")" + command +
                                                       R"(","args":)" + args + "}");
    return call(command, std::move(body));
  }
  // A json object holds one value for each key, so a test of repeated keys has to use `call_text`
  // directly.
  std::optional<Answer> call(const std::string& command, json args = json::object()) {
    return call_text(command, args.dump());
  }
};

TEST_F(Dispatcher, KnowsExactlyTheTwentyFiveNamesByteForByte) {
  EXPECT_EQ(command_names().size(), 25u);
  // Near misses of real names: a capital first letter and a trailing space must not match, so the
  // lookup neither folds case nor trims.
  for (const char* name : {"Start_mixed_capture", "get_version ", "unknown_command", ""}) {
    // Starts as true so that the check below passes only if `call` really wrote false.
    bool handled = true;
    EXPECT_FALSE(call(name, shell::InvokeBody{json::object(), std::nullopt}, &handled)) << name;
    EXPECT_FALSE(handled) << name;
  }
}

// A command the permission table grants must reach a handler, and a handler no page can be
// granted is dead code.
TEST(DispatcherTable, HoldsExactlyTheCommandsOfThePermissionTable) {
  // Both lists are copied and sorted because the two tables need not keep the same order.
  std::vector<std::string_view> dispatched(command_names().begin(), command_names().end());
  std::vector<std::string_view> permitted(context::kOwnCommands.begin(),
                                          context::kOwnCommands.end());
  std::sort(dispatched.begin(), dispatched.end());
  std::sort(permitted.begin(), permitted.end());
  EXPECT_EQ(dispatched, permitted);
  // Equal lists could still both hold the same name twice. Since they are equal, looking for
  // neighbouring duplicates in one of them covers both.
  EXPECT_EQ(std::adjacent_find(dispatched.begin(), dispatched.end()), dispatched.end());
}

TEST_F(Dispatcher, SixCommandsAnswerWithoutTheRuntimeTheRestGoThere) {
  std::vector<std::string> at_once;

  // No arguments are set and most states are not managed, so an answer may well be an error. Only
  // where it is given matters here, not what it says.
  for (auto name : command_names()) {
    shell::Invocation invocation;
    invocation.command = std::string(name);
    invocation.app = &app;
    // Tasks may answer after this iteration.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    invocation.responder = std::make_shared<shell::Responder>(
        [answered](bool, std::string) { answered->store(true); });
    // The spawn callback raises `tasks` before it starts the task, so an unchanged count after
    // `invoke_handler` returns means that nothing went to the runtime.
    int before = tasks;
    ASSERT_TRUE(invoke_handler(invocation, context)) << name;
    EXPECT_EQ(runs_at_once(name), tasks == before) << name;
    if (tasks == before) {
      // Read without waiting: a command that spawned nothing must have answered before
      // `invoke_handler` returned.
      EXPECT_TRUE(answered->load()) << name;
      at_once.push_back(std::string(name));
    }
  }
  // The names are collected in the order of `command_names`, so moving one of these six within
  // that table changes the expected list too.
  EXPECT_EQ(at_once,
            (std::vector<std::string>{"report_blank_screen", "request_quit",
                                      "consume_pending_deep_link", "consume_pending_auth_callback",
                                      "consume_pending_navigation", "ack_navigation_intent"}));
}

TEST_F(Dispatcher, ArgumentFailuresNameKeyCommandAndReason) {
  app.manage(std::make_shared<records::CaptureState>());
  // Declared as a pointer to the base class, so `manage` is given a `PeldaSink` pointer and not
  // one to `IpcPeldaSink`.
  std::shared_ptr<services::pelda_ipc::PeldaSink> sink =
      std::make_shared<services::pelda_ipc::IpcPeldaSink>(nullptr);
  app.manage(sink);
  app.manage(std::make_shared<app_updates::PendingUpdate>());
  app.manage(std::make_shared<app_updates::UpdateInstallFlag>());
  app.manage(std::make_shared<services::navigation_intent::NavigationIntentStore>());
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // The number cases separate two failures: 4294967296 is one more than the largest u32,
  // 4294967295, and is an invalid value, whereas 2.5 is an invalid type. A null `notificationData`
  // counts as present, so the error moves on to `autoDismissSeconds`. The last two cases carry
  // good arguments and fail on a state this test does not manage; `webdriver_callback` with the
  // integer id shows that the payload is refused before that state is missed.
  const std::vector<Case> cases = {
      {"set_transcriber_role", json::object(),
       "invalid args `isTranscriber` for command `set_transcriber_role`: command "
       "set_transcriber_role missing required key isTranscriber"},
      {"set_transcriber_role",
       {{"isTranscriber", nullptr}},
       "invalid args `isTranscriber` for command `set_transcriber_role`: invalid type: null, "
       "expected a boolean"},
      {"get_transcript_segments",
       {{"count", 4294967296}},
       "invalid args `count` for command `get_transcript_segments`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"get_transcript_segments",
       {{"count", -1}},
       "invalid args `count` for command `get_transcript_segments`: invalid value: integer `-1`, "
       "expected u32"},
      {"get_transcript_segments",
       {{"count", 2.5}},
       "invalid args `count` for command `get_transcript_segments`: invalid type: floating point "
       "`2.5`, expected u32"},
      {"show_notification_window", json::object(),
       "invalid args `notificationData` for command `show_notification_window`: command "
       "show_notification_window missing required key notificationData"},
      {"show_notification_window",
       {{"notificationData", nullptr}, {"autoDismissSeconds", "x"}},
       "invalid args `autoDismissSeconds` for command `show_notification_window`: invalid type: "
       "string \"x\", expected u64"},
      {"install_update", json::object(),
       "invalid args `onEvent` for command `install_update`: command install_update missing "
       "required key onEvent"},
      {"webdriver_callback",
       {{"payload", {{"id", 3}}}},
       "invalid args `payload` for command `webdriver_callback`: invalid type: integer `3`, "
       "expected a string"},
      {"ack_navigation_intent", json::array({1}),
       "invalid args `intentId` for command `ack_navigation_intent`: command "
       "ack_navigation_intent missing required key intentId"},
      {"webdriver_callback",
       {{"payload", {{"id", "7"}, {"result", nullptr}}}},
       "state not managed for field `state` on command `webdriver_callback`. You must call "
       "`.manage()` before using this command"},
      {"simulate_device_change",
       {{"deviceName", "Mic"}},
       "state not managed for field `deviceManager` on command `simulate_device_change`. You "
       "must call `.manage()` before using this command"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    // The answer is compared with the whole text, so any change to the wording of an error has to
    // be made here as well.
    EXPECT_EQ(answer->value, c.error) << c.command << " " << c.args.dump();
  }
}

// What a page writes is read as written: a repeat is refused, the first failing argument in the
// table's order answers, and the nesting limit holds for the arguments themselves.
TEST_F(Dispatcher, ArgumentsAreReadFromTheRequestText) {
  app.manage(std::make_shared<records::CaptureState>());
  std::shared_ptr<services::pelda_ipc::PeldaSink> sink =
      std::make_shared<services::pelda_ipc::IpcPeldaSink>(nullptr);
  app.manage(sink);
  std::shared_ptr<keepawake_utils::KeepAwakeState> keep_awake =
      std::make_shared<fakes::FakeKeepAwake>(std::make_shared<fakes::Journal>());
  app.manage(keep_awake);
  // Builds a value of `levels` arrays inside each other: two levels give
  // {"notificationData":[[]]}. The enclosing object is not counted in `levels`.
  auto nested = [](std::size_t levels) {
    return R"({"notificationData":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct Case {
    std::string command;
    std::string args;
    std::string error;  // empty: answered null
  };
  // In the first toggle case `idle` is missing too, yet `display` answers; in the second `display`
  // is fine and the missing `idle` answers ahead of the bad `sleep`. The numbers 5.0 and 1e2 are
  // whole, but their spelling makes them floating point, and the error repeats it.
  // 18446744073709551615 is the largest u64 and passes. The two `nested` cases sit on either side
  // of the depth limit.
  const std::vector<Case> cases = {
      {"set_transcriber_role", R"({"isTranscriber":true,"isTranscriber":false})",
       "invalid args `isTranscriber` for command `set_transcriber_role`: duplicate field "
       "`isTranscriber`"},
      {"stop_mixed_capture", R"({"isPause":null,"isPause":true})",
       "invalid args `isPause` for command `stop_mixed_capture`: duplicate field `isPause`"},
      // Undeclared keys are not looked at, repeated or not.
      {"show_notification_window", R"({"notificationData":1,"x":1,"x":2})", ""},
      // The table's order, not the members': display before sleep, a missing idle before both.
      {"toggle_update_keepawake_state", R"({"sleep":1,"display":"on"})",
       "invalid args `display` for command `toggle_update_keepawake_state`: invalid type: string "
       "\"on\", expected a boolean"},
      {"toggle_update_keepawake_state", R"({"sleep":1,"display":true})",
       "invalid args `idle` for command `toggle_update_keepawake_state`: command "
       "toggle_update_keepawake_state missing required key idle"},
      {"get_transcript_segments", R"({"count":5.0})",
       "invalid args `count` for command `get_transcript_segments`: invalid type: floating point "
       "`5.0`, expected u32"},
      {"get_transcript_segments", R"({"count":1e2})",
       "invalid args `count` for command `get_transcript_segments`: invalid type: floating point "
       "`1e2`, expected u32"},
      {"show_notification_window",
       R"({"notificationData":{},"autoDismissSeconds":18446744073709551615})", ""},
      {"show_notification_window", R"({"notificationData":{},"autoDismissSeconds":-1})",
       "invalid args `autoDismissSeconds` for command `show_notification_window`: invalid value: "
       "integer `-1`, expected u64"},
      {"show_notification_window", nested(shell::kMaxArgumentDepth - 1), ""},
      {"show_notification_window", nested(shell::kMaxArgumentDepth),
       "invalid args `notificationData` for command `show_notification_window`: recursion limit "
       "exceeded"},
      // An array of arguments names no key.
      {"set_transcriber_role", "[true]",
       "invalid args `isTranscriber` for command `set_transcriber_role`: command "
       "set_transcriber_role missing required key isTranscriber"},
  };
  for (const auto& c : cases) {
    // The nested arguments can be long, so the trace shows only their first 80 characters.
    SCOPED_TRACE(c.args.substr(0, 80));
    auto answer = call_text(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    if (c.error.empty()) {
      EXPECT_TRUE(answer->ok) << answer->value.dump();
      EXPECT_EQ(answer->value, nullptr);
    } else {
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->value, c.error);
    }
  }
}

// A call made in native code carries a tree; it is read by the same rules.
TEST_F(Dispatcher, ATreeBodyIsReadByTheSameReader) {
  // Only the tree is set and `request` stays empty, so there is no text to read from. The integer
  // 1 is refused and not taken for true, just as it would be from a page.
  auto answer = call("set_transcriber_role", shell::InvokeBody{json{{"isTranscriber", 1}}, {}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value,
            "invalid args `isTranscriber` for command `set_transcriber_role`: invalid type: "
            "integer `1`, expected a boolean");
}

TEST_F(Dispatcher, ABytesBodyRefusesJsonArgumentsOnly) {
  // The same body goes to both commands. It is refused where a JSON argument is declared,
  // `reason`, and does no harm to a command that reads none.
  shell::InvokeBody bytes{nullptr, std::vector<std::uint8_t>{1, 2}};
  auto refused = call("report_blank_screen", bytes);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value,
            "invalid args `reason` for command `report_blank_screen`: command report_blank_screen "
            "expected a value for key reason but the IPC call used a bytes payload");
  // The slot is managed but left empty: having nothing pending is still a successful answer.
  app.manage(std::make_shared<deep_linking::PendingDeepLink>());
  auto fine = call("consume_pending_deep_link", bytes);
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->ok);
}

TEST_F(Dispatcher, PendingDeepLinkIsTakenOnce) {
  auto slot = std::make_shared<deep_linking::PendingDeepLink>();
  app.manage(slot);
  // The missing fragment must come out as an explicit null in the answer, not as an absent key.
  slot->put({"/meetings/7", "a=1", std::nullopt});
  auto first = call("consume_pending_deep_link");
  // The first call emptied the slot, so this one answers null, and does so as a value, not as an
  // error.
  auto second = call("consume_pending_deep_link");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->value,
            (json{{"path", "/meetings/7"}, {"queryString", "a=1"}, {"fragment", nullptr}}));
  EXPECT_EQ(second->value, nullptr);
}

TEST_F(Dispatcher, BuiltCommandsAnswerFromTheirStates) {
  {
    // The inner braces release the state before the command is called, because `get_capture_state`
    // answers from these same fields.
    auto fields = state_->lock();
    fields->is_running = true;
    fields->meeting_id = "m-1";
    fields->mode = "notes";
  }
  auto answer = call("get_capture_state");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value,
            (json{{"is_capturing", true}, {"meeting_id", "m-1"}, {"mode", "notes"}}));

  std::shared_ptr<services::event_bus::EventBus> bus =
      std::make_shared<services::event_bus::BroadcastEventBus>();
  std::shared_ptr<services::device_manager::DeviceManager> mock =
      std::make_shared<services::device_manager::MockDeviceManager>(bus);
  app.manage(mock);
  // The undeclared key `extra` must not disturb the call.
  auto changed = call("simulate_device_change", {{"deviceName", "Desk Mic"}, {"extra", 1}});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->ok);
  EXPECT_EQ(changed->value, nullptr);

  auto scope = std::make_shared<services::api_client::TranscriptWriteScope>();
  app.manage(scope);
  auto set = call("set_transcript_write_scope", json{{"scope", "user"}});
  ASSERT_TRUE(set && set->ok);
  // The test keeps its own pointer to the scope it handed over, so it can see the command's effect
  // directly and not only its answer.
  EXPECT_TRUE(scope->user.load());

  auto version = call("get_version");
  auto capabilities = call("get_app_capabilities");
  ASSERT_TRUE(version && capabilities);
  // The version is the string given to the context in the fixture; both commands must report that
  // one.
  EXPECT_EQ(version->value, (json{{"version", "1.2.3"}}));
  EXPECT_EQ(capabilities->value["version"], "1.2.3");
  // Two fewer than the 25 names the dispatcher knows, so a new command may change this number, the
  // other one, or both.
  EXPECT_EQ(capabilities->value["commands"].size(), 23u);
}

TEST_F(Dispatcher, RefusalsComeAfterTheArgumentsAreRead) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // The two `start_mixed_capture` cases show the order: a bad `mode` is reported first, and only
  // readable arguments get as far as the missing main window, which this fixture never creates.
  const std::vector<Case> cases = {
      {"start_mixed_capture",
       {{"mode", 3}},
       "invalid args `mode` for command `start_mixed_capture`: invalid type: integer `3`, "
       "expected a string"},
      {"start_mixed_capture",
       {{"meetingId", "m-1"}, {"mode", "notes"}},
       "main window not available for auth token provider"},
      {"trigger_update", json::object(),
       "command trigger_update is not available: the updater is not built yet"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, c.error);
  }
}

}  // namespace
}  // namespace desktop::lib
