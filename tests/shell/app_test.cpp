/*
 * Runs the shell's App on a fake platform and checks how page requests, events, windows and the
 * life of the process are handled. A request posted by a fake web view passes the access check,
 * goes to the shell's own commands, a component's or the app's handler, and comes back as a
 * response posted to the document that asked. Tests that do not call run() drain the fake loop
 * themselves before reading answers. Those that do call run() follow the start: instance claim,
 * toolkit, component set-up, app set-up, then run events until an exit is accepted.
 */
#include "shell/app.h"

#include <gtest/gtest.h>
#include <thread>

#include "platform/fake/fake_platform.h"
#include "shell/page_bridge.h"

namespace desktop::shell {
namespace {

using nlohmann::json;
using platform::fake::FakePlatform;
using platform::fake::FakeWebView;

WindowConfig config(std::string label, std::string url = {}) {
  WindowConfig config;
  config.label = std::move(label);
  config.url = std::move(url);
  return config;
}

// The platform is declared before the app because the app is built from its bundle; members are
// constructed in this order and destroyed in reverse, so the fakes outlive the app that uses them.
struct Shell : ::testing::Test {
  FakePlatform fakes;
  App app{fakes.bundle(), AppOptions{"com.example.test", {"prog", "--flag"}, "/tmp"}};
  std::vector<std::string> checked;

  Shell() {
    // Refuses any command whose name starts with "denied" and grants the rest one scope, which
    // handlers then find in call.scopes. Each check is noted as command@window@address.
    app.set_access_check([this](std::string_view command, const Caller& caller) -> AccessDecision {
      checked.push_back(std::string(command) + "@" + caller.window_label + "@" + caller.origin.url);
      if (command.starts_with("denied")) return Err(not_allowed_error(command));
      return std::vector<json>{json{{"scope", 1}}};
    });
  }

  // The title set here is what the window title query is expected to read back. The returned view
  // belongs to the fake platform and is found by its label.
  FakeWebView& open(const std::string& label = "main", const std::string& url = "https://a.test/") {
    auto cfg = config(label, url);
    cfg.title = "t";
    auto window = app.create_window(cfg);
    EXPECT_TRUE(window.ok());
    return *fakes.web_views->view(label);
  }

  // The answers the page received, in order, once the main thread ran.
  static std::vector<json> responses(FakeWebView& view) {
    std::vector<json> out;
    for (const auto& posted : view.posted)
      if (posted.event == platform::kResponseEvent) out.push_back(json::parse(posted.detail));
    return out;
  }
};

TEST_F(Shell, ManagedStatesAreOnePerTypeAndMissingOnesNameKeyAndCommand) {
  EXPECT_TRUE(app.manage(std::make_shared<int>(1)));
  // The second value of a type is refused and the first stays in place, so the stored int is still
  // 1 afterwards.
  EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*app.try_state<int>(), 1);
  EXPECT_EQ(app.try_state<double>(), nullptr);
  auto missing = app.states().get_for<double>("controller", "get_capture_state");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "state not managed for field `controller` on command `get_capture_state`. You must "
            "call `.manage()` before using this command");
}

TEST_F(Shell, CallsPassTheAccessCheckBeforeAnyHandler) {
  std::vector<std::string> handled;
  app.set_command_handler([&](Invocation& call) {
    handled.push_back(call.command);
    // Returning false means the handler does not know the command, and the shell then answers "not
    // found" by itself. After returning true the handler is responsible for the responder.
    if (call.command == "unknown") return false;
    EXPECT_EQ(call.scopes, (std::vector<json>{json{{"scope", 1}}}));
    EXPECT_EQ(call.app, &app);
    if (call.command == "fails")
      call.responder->reject("it broke");
    else
      call.responder->resolve(json{{"echo", call.args.json}});
    return true;
  });
  auto& view = open();
  // Six requests bring five answers. The refused one stops at the access check, the one without a
  // command still has an id to answer to, and the text that is not JSON offers no id, so nothing
  // is sent for it.
  view.page_request(R"({"id":1,"cmd":"echo","args":{"a":1}})");
  view.page_request(R"({"id":2,"cmd":"denied_cmd","args":{}})");
  view.page_request(R"({"id":3,"cmd":"fails"})");
  view.page_request(R"({"id":4,"cmd":"unknown"})");
  view.page_request(R"({"id":5})");
  view.page_request("not json");
  fakes.loop->drain();

  EXPECT_EQ(handled, (std::vector<std::string>{"echo", "fails", "unknown"}));
  EXPECT_EQ(checked.front(), "echo@main@https://a.test/");
  auto answers = responses(view);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], (json{{"id", 1}, {"ok", true}, {"value", {{"echo", {{"a", 1}}}}}}));
  EXPECT_EQ(answers[1]["error"], "Command denied_cmd not allowed by ACL");
  EXPECT_EQ(answers[2]["error"], "it broke");
  EXPECT_EQ(answers[3]["error"], "Command unknown not found");
  EXPECT_EQ(answers[4]["ok"], false);
  // Each post names the document it is meant for; "doc-1" is the token the fake uses when a
  // request gives none.
  for (const auto& posted : view.posted) EXPECT_EQ(posted.token, "doc-1");
}

TEST_F(Shell, WithoutAnAccessCheckEveryCallIsRefused) {
  App bare{fakes.bundle(), AppOptions{}};
  bool ran = false;
  bare.set_command_handler([&](Invocation&) { return ran = true; });
  // Even a page from the shell's own address is refused: with no check set, the default is denial,
  // whatever the origin.
  ASSERT_TRUE(bare.create_window(config("w", "app://localhost/")).ok());
  fakes.web_views->view("w")->page_request(R"({"id":"x","cmd":"get_version"})");
  fakes.loop->drain();
  EXPECT_FALSE(ran);
  EXPECT_EQ(responses(*fakes.web_views->view("w"))[0]["error"],
            "Command get_version not allowed by ACL");
}

// Each document may have kMaxCallsInFlight calls unanswered; beyond, its calls are refused at
// once while other documents' pass. A call answered, or dropped without an answer, frees its
// place.
TEST_F(Shell, CallsInFlightAreCappedPerDocument) {
  // Keeping a responder here keeps its call unanswered, and so keeps its place under the cap
  // taken.
  std::vector<std::shared_ptr<Responder>> held;
  app.set_command_handler([&held](Invocation& call) {
    if (call.command == "hold")
      held.push_back(call.responder);
    else
      call.responder->resolve(call.command);
    return true;
  });
  auto& view = open();
  // Takes up the whole cap for the default document with ids from 0 to kMaxCallsInFlight - 1. The
  // next call, "over", is refused although its command would be answered immediately, while
  // "doc-2" has a count of its own.
  for (std::size_t i = 0; i < kMaxCallsInFlight; ++i)
    view.page_request("{\"id\":" + std::to_string(i) + R"(,"cmd":"hold"})");
  view.page_request(R"({"id":"over","cmd":"echo"})");
  view.page_request(R"({"id":"other","cmd":"echo"})", "doc-2");
  fakes.loop->drain();
  auto answers = responses(view);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], "over");
  EXPECT_EQ(answers[0]["error"], "invalid bridge request: more than " +
                                     std::to_string(kMaxCallsInFlight) +
                                     " calls of this page are unanswered");
  EXPECT_EQ(answers[1]["id"], "other");
  EXPECT_EQ(answers[1]["value"], "echo");

  // One answered frees a place; taken again, the cap is full again; one dropped frees it too.
  auto echo_passes = [&](const std::string& id) {
    fakes.loop->drain();
    view.posted.clear();
    view.page_request(R"({"id":")" + id + R"(","cmd":"echo"})");
    fakes.loop->drain();
    auto got = responses(view);
    return got.size() == 1 && got[0]["id"] == id && got[0]["ok"] == true;
  };
  held.front()->resolve(nullptr);
  // The answer has already freed the place; erasing the entry keeps the list down to the calls
  // still waiting.
  held.erase(held.begin());
  EXPECT_TRUE(echo_passes("after an answer"));
  view.page_request(R"({"id":"again","cmd":"hold"})");
  fakes.loop->drain();
  EXPECT_FALSE(echo_passes("full again"));
  // Removes the "again" call, destroying the last reference the test holds to its responder
  // without answering it. The place must be freed by that alone, or a handler that forgets to
  // answer would use up the cap for good.
  held.pop_back();
  EXPECT_TRUE(echo_passes("after a drop"));
}

TEST_F(Shell, AnswersOnceAndRejectsValuesThatAreNotJson) {
  app.set_command_handler([](Invocation& call) {
    // The text cannot be serialised, so the page is sent an error in place of the value. That
    // error is the call's one answer, and the later resolve(1) has no effect.
    call.responder->resolve(std::string("\xff\xfe"));  // not UTF-8: cannot be written
    call.responder->resolve(1);
    return true;
  });
  auto& view = open();
  view.page_request(R"({"id":7,"cmd":"x"})");
  fakes.loop->drain();
  auto answers = responses(view);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_NE(answers[0]["error"].get<std::string>().find("UTF-8"), std::string::npos);
}

TEST_F(Shell, OriginIsLocalOnlyForTheShellsOwnAddress) {
  EXPECT_EQ(PageOrigin::from_url("app://localhost/index.html").kind, PageOrigin::Kind::Local);
  EXPECT_EQ(PageOrigin::from_url("app://localhost").kind, PageOrigin::Kind::Local);
  // The host has to match as a whole: this address merely begins with the shell's own. On the next
  // line the host is right but the scheme is not, which is also remote.
  EXPECT_EQ(PageOrigin::from_url("app://localhost.evil/").kind, PageOrigin::Kind::Remote);
  EXPECT_EQ(PageOrigin::from_url("https://localhost/").kind, PageOrigin::Kind::Remote);
}

TEST_F(Shell, BytesBodiesAndComponentCommandsAreRouted) {
  std::vector<std::uint8_t> got;
  // A component brings a name, page scripts, commands by key and an optional set-up. Its command
  // is reached here under "plugin:log|log" with no app command handler set at all.
  app.add_component(Component{"log",
                              {"/* log page script */"},
                              {{component_command_key("log", "log"),
                                [&](Invocation& call) {
                                  got = *call.args.bytes;
                                  call.responder->resolve(nullptr);
                                  return true;
                                }}},
                              {}});
  auto& view = open();
  // The components' scripts attach to the global interface, which is frozen after them.
  EXPECT_EQ(view.options().user_scripts,
            (std::vector<std::string>{"/* log page script */", std::string(freeze_page_script())}));
  // The "bytes" text is base64 and arrives decoded in call.args.bytes. "!!" is not valid base64,
  // so the second call gets an error and the bytes stored by the first stay as they were.
  view.page_request(R"({"id":1,"cmd":"plugin:log|log","bytes":"AQID"})");
  view.page_request(R"({"id":2,"cmd":"plugin:log|log","bytes":"!!"})");
  fakes.loop->drain();
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
  auto answers = responses(view);
  EXPECT_EQ(answers[0]["ok"], true);
  EXPECT_EQ(answers[1]["ok"], false);
}

TEST_F(Shell, EventsReachPagesInOrderAndPageEmitsNeverReachNativeCode) {
  bool native_saw = false;
  // Set to catch any event command that falls through to the app. It must stay unused, because the
  // shell answers the plugin:event commands itself.
  app.set_command_handler([&](Invocation&) { return native_saw = true; });
  auto& main = open("main");
  auto& other = open("other");
  // Native code addresses one window by label and learns at once about failure: an unknown label
  // and a name with characters outside the permitted set both return an error.
  ASSERT_TRUE(app.emit_to("main", "first", 1).ok());
  ASSERT_TRUE(app.emit_to("main", "second", json{{"n", 2}}).ok());
  EXPECT_FALSE(app.emit_to("nowhere", "x", 1).ok());
  EXPECT_FALSE(app.emit_to("main", "bad name!", 1).ok());

  // Listening is answered with the handler number the page sent, 9 here. It is no filter on
  // delivery: "other" gets the deep-link event without having listened.
  main.page_request(
      R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"deep-link://new-url","handler":9}})");
  main.page_request(
      R"({"id":2,"cmd":"plugin:event|emit","args":{"event":"deep-link://new-url","payload":["kestrum://x"]}})");
  main.page_request(
      R"({"id":3,"cmd":"plugin:event|emit_to","args":{"target":{"kind":"WebviewWindow","label":"other"},"event":"hello","payload":null}})");
  main.page_request(R"({"id":4,"cmd":"plugin:event|emit","args":{"event":"<script>"}})");
  fakes.loop->drain();
  EXPECT_FALSE(native_saw);

  std::vector<std::string> main_events, other_events;
  for (const auto& p : main.posted)
    if (p.event == platform::kEventEvent) main_events.push_back(json::parse(p.detail)["event"]);
  for (const auto& p : other.posted)
    if (p.event == platform::kEventEvent) other_events.push_back(json::parse(p.detail)["event"]);
  // A page's emit reaches both windows, its sender included, while emit_to reaches the named
  // window alone. That gives "main" three events and "other" two, in the order they were sent.
  EXPECT_EQ(main_events, (std::vector<std::string>{"first", "second", "deep-link://new-url"}));
  EXPECT_EQ(other_events, (std::vector<std::string>{"deep-link://new-url", "hello"}));
  auto answers = responses(main);
  EXPECT_EQ(answers[0]["value"], 9);
  EXPECT_EQ(answers[3]["error"], "invalid event name");
}

TEST_F(Shell, WindowQueriesAndActionsAnswerFromTheWindowOrSayTheyAreNotSupported) {
  bool app_handler_saw = false;
  app.set_command_handler([&](Invocation&) { return app_handler_saw = true; });
  auto& view = open();
  struct Case {
    std::string request;
    // A lone {"name": ...} compares just the monitor's name, an "error" entry compares the error
    // text, and anything else must equal the value in full. The form json{"main"} is an array
    // holding one label.
    json expected;  // the value, or {"error": text}
  };
  view.window_state.inner_size = {640, 480};
  view.window_state.scale_factor = 2;
  // A is the primary monitor and B the current one. B starts at x = 100 and is 200 wide, so the
  // point (150, 50) lies on it, while (500, 50) lies on neither and gives null.
  view.monitor_list = {{"A", {0, 0}, {100, 100}, {0, 0}, {100, 90}, 1, true, false},
                       {"B", {100, 0}, {200, 100}, {100, 0}, {200, 100}, 2, false, true}};
  const json monitor_b = {
      {"name", "B"},
      {"position", {{"x", 100}, {"y", 0}}},
      {"size", {{"width", 200}, {"height", 100}}},
      {"workArea",
       {{"position", {{"x", 100}, {"y", 0}}}, {"size", {{"width", 200}, {"height", 100}}}}},
      {"scaleFactor", 2}};
  const auto not_supported = [](const char* key) {
    return json{{"error", std::string(key) + " is not supported on this platform"}};
  };
  // In order: the actions change what the queries after them read.
  const std::vector<Case> cases = {
      {R"("cmd":"plugin:window|title")", "t"},
      {R"("cmd":"plugin:window|is_visible","args":{"label":"main"})", true},
      {R"("cmd":"plugin:window|get_all_windows")", json{"main"}},
      {R"("cmd":"plugin:webview|get_all_webviews")", json{"main"}},
      {R"("cmd":"plugin:window|inner_size")", {{"width", 640}, {"height", 480}}},
      {R"("cmd":"plugin:window|scale_factor")", 2.0},
      {R"("cmd":"plugin:window|current_monitor")", monitor_b},
      {R"("cmd":"plugin:window|primary_monitor")", {{"name", "A"}}},
      {R"("cmd":"plugin:window|monitor_from_point","args":{"x":150,"y":50})", monitor_b},
      {R"("cmd":"plugin:window|monitor_from_point","args":{"x":500,"y":50})", nullptr},
      {R"("cmd":"plugin:window|maximize")", nullptr},
      {R"("cmd":"plugin:window|is_maximized")", true},
      {R"("cmd":"plugin:window|toggle_maximize")", nullptr},
      {R"("cmd":"plugin:window|is_maximized")", false},
      {R"("cmd":"plugin:window|set_fullscreen","args":{"value":true})", nullptr},
      {R"("cmd":"plugin:window|is_fullscreen")", true},
      {R"("cmd":"plugin:window|minimize")", nullptr},
      {R"("cmd":"plugin:window|is_minimized")", true},
      {R"("cmd":"plugin:window|theme")", "light"},
      {R"("cmd":"plugin:window|hide")", nullptr},
      {R"("cmd":"plugin:window|title","args":{"label":"nope"})", {{"error", "window not found"}}},
      {R"("cmd":"plugin:window|set_badge_count")", not_supported("plugin:window|set_badge_count")},
      {R"("cmd":"plugin:window|activity_name")", not_supported("plugin:window|activity_name")},
      {R"("cmd":"plugin:tray|new")", not_supported("plugin:tray|new")},
  };
  // The id is the case's index, which lets an answer be matched to its case by position.
  for (size_t i = 0; i < cases.size(); ++i)
    view.page_request("{\"id\":" + std::to_string(i) + "," + cases[i].request + "}");
  fakes.loop->drain();
  auto answers = responses(view);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& expected = cases[i].expected;
    if (expected.is_object() && expected.contains("error"))
      EXPECT_EQ(answers[i]["error"], expected["error"]) << cases[i].request;
    else if (expected.is_object() && expected.size() == 1 && expected.contains("name"))
      EXPECT_EQ(answers[i]["value"]["name"], expected["name"]) << cases[i].request;
    else
      EXPECT_EQ(answers[i]["value"], expected) << cases[i].request;
  }
  // The hide action in the table has taken effect on the view, not just been answered.
  EXPECT_FALSE(view.is_visible());
  EXPECT_FALSE(app_handler_saw);

  // A page's close is a close request: the run-event handler decides.
  view.page_request(R"({"id":99,"cmd":"plugin:window|close"})");
  fakes.loop->drain();
  // No run-event handler is set in this test, so nothing prevents the close and the window is gone
  // from the app.
  EXPECT_EQ(app.window("main"), nullptr);
}

TEST_F(Shell, ChannelsSendToTheCallingDocument) {
  std::optional<Channel> channel;
  app.set_command_handler([&](Invocation& call) {
    // The page passes a channel as text, the prefix followed by a number; 42 becomes its id. A
    // suffix that is no number, or a value that is no text, gives no channel.
    channel = Channel::from_json(call.args.json["onEvent"], call);
    EXPECT_FALSE(Channel::from_json(json("__CHANNEL__:x"), call));
    EXPECT_FALSE(Channel::from_json(json(5), call));
    call.responder->resolve(nullptr);
    return true;
  });
  auto& view = open();
  view.page_request(R"({"id":1,"cmd":"install_update","args":{"onEvent":"__CHANNEL__:42"}})",
                    "doc-7");
  fakes.loop->drain();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->id(), 42u);
  // The channel is kept beyond the call and used after the call was answered. It still addresses
  // "doc-7", the document that made the call, and not whichever one is the default.
  ASSERT_TRUE(channel->send(json{{"event", "Progress"}}).ok());
  fakes.loop->drain();
  const auto& last = view.posted.back();
  EXPECT_EQ(last.event, platform::kChannelEvent);
  EXPECT_EQ(last.token, "doc-7");
  EXPECT_EQ(json::parse(last.detail), (json{{"id", 42}, {"message", {{"event", "Progress"}}}}));
}

TEST_F(Shell, RunEventsCarryExitCodesAndMayPreventExitAndClose) {
  std::vector<std::string> seen;
  bool prevent_first_exit = true;
  app.set_setup([&](App& a) -> Status {
    auto window = a.create_window(config("main"));
    if (!window) return Err(window.error());
    // An exit asked for during set-up is not acted on at once: the run events begin with "ready",
    // and the request for code 3 follows.
    a.exit(3);
    return {};
  });
  auto result = app.run([&](App& a, RunEvent& event) {
    switch (event.kind()) {
      case RunEvent::Kind::Ready:
        seen.push_back("ready");
        break;
      case RunEvent::Kind::Exit:
        seen.push_back("exit");
        break;
      case RunEvent::Kind::WindowCloseRequested:
        seen.push_back("close " + event.window_label());
        event.prevent();
        a.exit(5);
        break;
      case RunEvent::Kind::ExitRequested:
        seen.push_back("exit requested " + std::to_string(event.exit_code().value_or(-1)));
        // The first request, code 3, is prevented and leads to the user closing the window. That
        // close is prevented too but asks for exit code 5, which passes, so run() returns 5 and
        // not 3.
        if (prevent_first_exit) {
          prevent_first_exit = false;
          event.prevent();
          a.run_on_main([this] { fakes.web_views->view("main")->user_close(); });
        }
        break;
    }
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 5);
  // Preventing the close request keeps the native view alive, even though the app goes on to exit.
  EXPECT_FALSE(fakes.web_views->view("main")->destroyed);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit requested 3", "close main",
                                            "exit requested 5", "exit"}));
}

TEST_F(Shell, ClosingTheLastWindowRequestsAnExitWithoutCode) {
  // Starts at -1 so that an exit request without a code, which stores nullopt, can be told from a
  // handler that was never called.
  std::optional<int> requested = -1;
  app.set_setup([](App& a) -> Status {
    (void)a.create_window(config("main"));
    a.run_on_main([&a] { a.window("main")->close(); });
    return {};
  });
  auto result = app.run([&](App&, RunEvent& event) {
    if (event.kind() == RunEvent::Kind::ExitRequested) requested = event.exit_code();
  });
  // An exit without a code ends the run with 0.
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(requested, std::nullopt);
  EXPECT_EQ(app.window("main"), nullptr);
}

TEST_F(Shell, ComponentsSetUpInOrderAndAFailedSetupAbortsStartUp) {
  std::vector<std::string> order;
  // Claims the instance under the identifier from AppOptions and passes the launch arguments
  // along; both are checked at the end of the test.
  app.add_single_instance([](std::vector<std::string>, std::string) {});
  app.add_component(Component{"a", {}, {}, [&](App&) -> Status {
                                order.push_back("a");
                                return {};
                              }});
  app.add_component(Component{"b", {}, {}, [&](App&) -> Status {
                                order.push_back("b");
                                return {};
                              }});
  // Runs after the set-ups of "a" and "b", which went in the order they were added. Its error ends
  // the start, and run() returns the text unchanged.
  app.set_setup([&](App&) -> Status {
    order.push_back("setup");
    return Err(std::string("no window"));
  });
  auto result = app.run({});
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "setup"}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no window");
  EXPECT_EQ(fakes.single_instance->claimed_id, "com.example.test");
  EXPECT_EQ(fakes.single_instance->forwarded_args, (std::vector<std::string>{"prog", "--flag"}));
}

TEST_F(Shell, ASecondLaunchEndsAtOnceWithZero) {
  // Makes the fake report that another instance already runs. That is a normal end and not an
  // error, hence the result 0, and the set-up must not be reached.
  fakes.single_instance->role = platform::InstanceRole::Secondary;
  bool set_up = false;
  app.add_single_instance([](std::vector<std::string>, std::string) {});
  app.set_setup([&](App&) -> Status {
    set_up = true;
    return {};
  });
  auto result = app.run({});
  EXPECT_EQ(*result, 0);
  EXPECT_FALSE(set_up);
  // Claimed before the toolkit starts: a second launch needs no display.
  EXPECT_EQ(fakes.loop->starts, 0);
}

TEST_F(Shell, AFirstLaunchStartsTheToolkitBeforeSetUpAndAFailedStartEndsIt) {
  bool set_up = false;
  app.set_setup([&](App&) -> Status {
    set_up = true;
    // The error ends run() right after set-up, so the second run needs no exit request to return.
    return Err(std::string("stop here"));
  });
  fakes.loop->start_error = "cannot open a display";
  auto failed = app.run({});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cannot open a display");
  EXPECT_FALSE(set_up);
  // With the start error removed, the same app can be run again and this time gets as far as its
  // set-up.
  fakes.loop->start_error.reset();
  EXPECT_EQ(app.run({}).error(), "stop here");
  EXPECT_TRUE(set_up);
}

TEST_F(Shell, EvalInWindowWaitsForTheMainThreadToTakeTheScript) {
  auto& view = open();
  Status from_worker, missing;
  // The worker's calls block until the main thread handles them, so run() has to be going while
  // the worker waits. Joining before run() would leave both threads waiting on each other; exit(0)
  // ends the run once both results are in.
  std::thread worker([&] {
    from_worker = app.eval_in_window("main", "window.location.reload()");
    missing = app.eval_in_window("nope", "1");
    app.exit(0);
  });
  auto result = app.run({});
  worker.join();
  EXPECT_TRUE(from_worker.ok());
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(view.evals, std::vector<std::string>{"window.location.reload()"});
}

TEST_F(Shell, OpenerTakesOnlyWebAndMailAddresses) {
  EXPECT_TRUE(app.open_url("https://example.com/a").ok());
  EXPECT_TRUE(app.open_url("mailto:a@example.com").ok());
  EXPECT_FALSE(app.open_url("file:///etc/passwd").ok());
  EXPECT_FALSE(app.open_url("javascript:alert(1)").ok());
  // The scheme is compared in full: "httpx" begins with "http" and is still refused. Refused
  // addresses do not reach the platform's opener, as the list below shows.
  EXPECT_FALSE(app.open_url("httpx://a").ok());
  EXPECT_EQ(fakes.opener->opened,
            (std::vector<std::string>{"https://example.com/a", "mailto:a@example.com"}));
}

TEST_F(Shell, BridgeRequestsAreCheckedBeforeTheirArgumentsAreRead) {
  std::vector<std::string> handled;
  app.set_command_handler([&](Invocation& call) {
    handled.push_back(call.command);
    call.responder->resolve(call.args.json);
    return true;
  });
  auto& view = open();
  // Builds arrays nested to the given depth, for example "[[]]" for 2.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The answer is the access refusal and not the nesting error, which shows that a refused
  // command's arguments are not examined. The same arguments on a permitted command, the next
  // request, give the nesting error.
  view.page_request(R"({"id":1,"cmd":"denied_x","args":)" + nested(200000) + "}");
  view.page_request(R"({"id":2,"cmd":"echo","args":)" + nested(200000) + "}");
  // Exactly at the limit of 128 levels, which still passes.
  view.page_request(R"({"id":3,"cmd":"echo","args":)" + nested(128) + "}");
  // A lone surrogate is no valid text, so the request is refused before the handler. The same
  // argument on "denied_y" is again answered by the access check first.
  view.page_request(R"({"id":4,"cmd":"echo","args":{"t":"\ud800"}})");
  view.page_request(R"({"id":5,"cmd":"denied_y","args":{"t":"\ud800"}})");
  view.page_request(R"({"id":6,"args":"x"})");
  view.page_request(R"({"id":{"a":1},"cmd":"echo"})");  // no id to answer to
  view.page_request(R"([1,2])");
  fakes.loop->drain();
  auto answers = responses(view);
  // Eight requests, six answers: an id that is an object and a request that is an array leave
  // nothing to address an answer to.
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0]["error"], "Command denied_x not allowed by ACL");
  EXPECT_EQ(answers[1]["error"], "invalid bridge request: arguments nested deeper than 128 levels");
  EXPECT_EQ(answers[2]["ok"], true);
  EXPECT_TRUE(answers[3]["error"].get<std::string>().starts_with("invalid bridge request: "));
  EXPECT_EQ(answers[4]["error"], "Command denied_y not allowed by ACL");
  EXPECT_EQ(answers[5]["error"], "invalid bridge request: missing command name");
  EXPECT_EQ(handled, std::vector<std::string>{"echo"});
}

// The commands that read the request's text get it as the page wrote it, repeats and all; the
// others get the tree.
TEST_F(Shell, CommandsThatReadTheTextGetItUnbuilt) {
  std::vector<std::string> seen;
  app.set_command_handler(
      [&](Invocation& call) {
        if (call.args.request) {
          // Keep leaves repeated names in place, so {"a":1,"a":[2]} has 2 members here, while a
          // request without arguments reads as 0 members. The tree form holds one value per name
          // and the later one wins, giving {"a":[2]}.
          auto args = read_arguments(call.args, runtime::strict_json::Keep{});
          seen.push_back(call.command + " text " +
                         (args ? std::to_string(args->members.size()) : args.error()));
        } else {
          seen.push_back(call.command + " tree " + call.args.json.dump());
        }
        call.responder->resolve(nullptr);
        return true;
      },
      [](std::string_view command) { return command == "from_text"; });
  auto& view = open();
  view.page_request(R"({"id":1,"cmd":"from_text","args":{"a":1,"a":[2]}})");
  view.page_request(R"({"id":2,"cmd":"from_text"})");
  view.page_request(R"({"id":3,"cmd":"from_tree","args":{"a":1,"a":[2]}})");
  fakes.loop->drain();
  EXPECT_EQ(responses(view).size(), 3u);
  EXPECT_EQ(seen, (std::vector<std::string>{"from_text text 2", "from_text text 0",
                                            R"(from_tree tree {"a":[2]})"}));
}

TEST_F(Shell, TheOpenerRefusesMoreThanAFewAddressesInAShortTime) {
  std::chrono::steady_clock::time_point now{};
  // The fourth option replaces the clock, so the test moves time by changing now and does not have
  // to wait.
  App limited{fakes.bundle(), AppOptions{"", {}, "/", [&] { return now; }}};
  for (int i = 0; i < kOpensPerWindow; ++i)
    EXPECT_TRUE(limited.open_url("https://example.com/" + std::to_string(i)).ok());
  EXPECT_FALSE(limited.open_url("https://example.com/again").ok());
  EXPECT_FALSE(limited.open_url("file:///x").ok());  // refused for its scheme, counts nothing
  // All permitted opens happened at time zero. One millisecond short of kOpenWindow they still
  // count; at exactly kOpenWindow they have expired. The refused attempts in between do not
  // prolong the wait.
  now += kOpenWindow - std::chrono::milliseconds(1);
  EXPECT_FALSE(limited.open_url("https://example.com/still").ok());
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(limited.open_url("https://example.com/later").ok());
  // The permitted opens at the start plus the one after the window; no refused address was passed
  // on.
  EXPECT_EQ(fakes.opener->opened.size(), static_cast<std::size_t>(kOpensPerWindow) + 1);
}

TEST_F(Shell, NavigationAndPageLoadHooksSeeTheWindow) {
  std::vector<std::string> loads;
  auto cfg = config("main", "https://a.test/");
  // Returning false blocks a navigation: the view keeps its address, and the blocked page brings
  // no started or finished entry in loads.
  cfg.on_navigation = [](Window&, const std::string& url) {
    return url.find("blocked") == std::string::npos;
  };
  cfg.on_page_load = [&](Window& w, const std::string& url, PageLoad event) {
    loads.push_back(w.label() + (event == PageLoad::Started ? " started " : " finished ") + url);
  };
  auto window = app.create_window(cfg);
  ASSERT_TRUE(window.ok());
  auto& view = *fakes.web_views->view("main");
  EXPECT_FALSE(view.load("https://blocked.test/"));
  EXPECT_EQ(view.url(), "https://a.test/");
  EXPECT_EQ(loads, (std::vector<std::string>{"main started https://a.test/",
                                             "main finished https://a.test/"}));
  // The label "main" is already taken, and a second window under the same label is refused.
  EXPECT_FALSE(app.create_window(config("main")).ok());
}

}  // namespace
}  // namespace desktop::shell
