// The dispatcher against the fake shell: names, argument extraction and its failure texts,
// which commands answer at once and which go to the runtime.
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "audio/capture_controller.h"
#include "deep_linking/pending_links.h"
#include "platform/fake/fake_platform.h"
#include "services/device_manager/mock.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {

using nlohmann::json;

struct Answer {
  bool ok = false;
  json value;
};

struct Dispatcher : ::testing::Test {
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  std::vector<std::function<void()>> tasks;
  TaskSpawner spawn = [this](std::function<void()> job) { tasks.push_back(std::move(job)); };

  // Calls `command` and runs any task it started; nothing when it was not answered.
  std::optional<Answer> call(const std::string& command, shell::InvokeBody body,
                             bool* handled = nullptr) {
    std::optional<Answer> answer;
    shell::Invocation invocation;
    invocation.command = command;
    invocation.args = std::move(body);
    invocation.app = &app;
    invocation.responder = std::make_shared<shell::Responder>([&](bool ok, std::string text) {
      answer = Answer{ok, json::parse(text)};
    });
    bool took = invoke_handler(invocation, spawn);
    if (handled) *handled = took;
    for (auto& task : tasks) task();
    tasks.clear();
    return answer;
  }
  std::optional<Answer> call(const std::string& command, json args = json::object()) {
    return call(command, shell::InvokeBody{std::move(args), std::nullopt});
  }
};

TEST_F(Dispatcher, KnowsExactlyTheTwentyFiveNamesByteForByte) {
  EXPECT_EQ(command_names().size(), 25u);
  for (const char* name : {"Start_mixed_capture", "get_version ", "unknown_command", ""}) {
    bool handled = true;
    EXPECT_FALSE(call(name, shell::InvokeBody{json::object(), std::nullopt}, &handled)) << name;
    EXPECT_FALSE(handled) << name;
  }
}

TEST_F(Dispatcher, SixCommandsAnswerWithoutTheRuntimeTheRestGoThere) {
  std::vector<std::string> at_once;
  for (auto name : command_names()) {
    shell::Invocation invocation;
    invocation.command = std::string(name);
    invocation.app = &app;
    bool answered = false;
    invocation.responder =
        std::make_shared<shell::Responder>([&](bool, std::string) { answered = true; });
    std::size_t before = tasks.size();
    ASSERT_TRUE(invoke_handler(invocation, spawn)) << name;
    if (tasks.size() == before) {
      EXPECT_TRUE(answered) << name;
      at_once.push_back(std::string(name));
    } else {
      EXPECT_FALSE(answered) << name << " answered before its task ran";
    }
  }
  EXPECT_EQ(at_once,
            (std::vector<std::string>{"report_blank_screen", "request_quit",
                                      "consume_pending_deep_link", "consume_pending_auth_callback",
                                      "consume_pending_navigation", "ack_navigation_intent"}));
}

TEST_F(Dispatcher, ArgumentFailuresNameKeyCommandAndReason) {
  app.manage(std::make_shared<audio::CaptureState>());
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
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
       "string `\"x\"`, expected u64"},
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
      {"simulate_device_change",
       {{"deviceName", "Mic"}},
       "state not managed for field `deviceManager` on command `simulate_device_change`. You "
       "must call `.manage()` before using this command"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    EXPECT_EQ(answer->value, c.error) << c.command << " " << c.args.dump();
  }
}

TEST_F(Dispatcher, ABytesBodyRefusesJsonArgumentsOnly) {
  shell::InvokeBody bytes{nullptr, std::vector<std::uint8_t>{1, 2}};
  auto refused = call("report_blank_screen", bytes);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value,
            "invalid args `reason` for command `report_blank_screen`: command report_blank_screen "
            "expected a value for key reason but the IPC call used a bytes payload");
  app.manage(std::make_shared<deep_linking::PendingDeepLink>());
  auto fine = call("consume_pending_deep_link", bytes);
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->ok);
}

TEST_F(Dispatcher, PendingDeepLinkIsTakenOnce) {
  auto slot = std::make_shared<deep_linking::PendingDeepLink>();
  app.manage(slot);
  slot->put({"/meetings/7", "a=1", std::nullopt});
  auto first = call("consume_pending_deep_link");
  auto second = call("consume_pending_deep_link");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->value,
            (json{{"path", "/meetings/7"}, {"queryString", "a=1"}, {"fragment", nullptr}}));
  EXPECT_EQ(second->value, nullptr);
}

TEST_F(Dispatcher, CaptureStateAndMockDeviceChangeAnswerFromTheirStates) {
  auto state = std::make_shared<audio::CaptureState>();
  app.manage(state);
  {
    auto fields = state->lock();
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
  auto changed = call("simulate_device_change", {{"deviceName", "Desk Mic"}, {"extra", 1}});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->ok);
  EXPECT_EQ(changed->value, nullptr);
}

TEST_F(Dispatcher, CommandsOfUnbuiltSubsystemsSaySoAfterTheirArguments) {
  auto answer = call("get_version");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "command get_version is not available: updates is not built yet");
  auto quit = call("request_quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->value,
            "command request_quit is not available: the application menu is not built yet");
}

}  // namespace
}  // namespace desktop::lib
