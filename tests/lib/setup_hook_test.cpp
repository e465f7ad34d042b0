// Set-up against the fake shell: managed states in their order, the device manager choice,
// the window title, and the missing-bus failure.
#include "lib/setup_hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/capture_controller.h"
#include "fakes/capture_fixture.h"
#include "fakes/log_capture.h"
#include "lib/setup.h"
#include "platform/fake/fake_audio_device.h"
#include "platform/fake/fake_keep_awake.h"
#include "platform/fake/fake_platform.h"
#include "runtime/runtime.h"
#include "services/device_manager/mock.h"
#include "services/device_manager/polling_device_manager.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {

struct SetupHook : ::testing::Test {
  platform::fake::FakePlatform fakes;
  std::shared_ptr<runtime::Runtime> runtime =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "test", .threads = 1});
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  std::vector<std::string> registered;
  std::shared_ptr<platform::fake::FakeKeepAwake> keep_awake =
      std::make_shared<platform::fake::FakeKeepAwake>();

  // Tasks started by set-up borrow `app`: none may run once the fixture goes.
  ~SetupHook() override { runtime->shutdown(std::chrono::seconds(1)); }

  SetupOptions options(std::optional<std::string> mock = std::nullopt) {
    SetupOptions o;
    o.runtime = runtime;
    o.audio_host = std::make_shared<platform::fake::FakeAudioHost>();
    o.keep_awake = keep_awake;
    o.app_version = "1.2.3";
    o.use_mock_device_manager = std::move(mock);
    o.on_registered = [this](std::string_view name) { registered.emplace_back(name); };
    return o;
  }
};

TEST_F(SetupHook, RegistersTheManagedStatesInOrderAndOpensTheMainWindow) {
  ASSERT_TRUE(setup(app, std::make_shared<AppServices>(), options()).ok());
  EXPECT_EQ(registered, (std::vector<std::string>{"EventBus",
                                                  "AppServices",
                                                  "KeepAwakeState",
                                                  "MenuContext",
                                                  "AudioWorkerHandle",
                                                  "CaptureState",
                                                  "MicrophoneStateHolder",
                                                  "AudioPermissionChecker",
                                                  "PeldaIpcCoreHolder",
                                                  "PeldaSink",
                                                  "TranscriptionService",
                                                  "DeviceManager",
                                                  "TranscriptRepositoryHolder",
                                                  "PendingUpdate",
                                                  "UpdateInstallFlag",
                                                  "PendingDeepLink",
                                                  "PendingAuthCallback",
                                                  "NavigationIntentStore",
                                                  "ApiClient",
                                                  "TranscriptWriteScope",
                                                  "CaptureController",
                                                  "WebEmitter",
                                                  "PeldaLifecycle"}));
  auto& view = *fakes.web_views->view("main");
  EXPECT_EQ(view.options().title, "Kestrum Agorix - local");
  EXPECT_EQ(view.calls, (std::vector<std::string>{"show", "unminimize", "focus", "always_on_top",
                                                  "not_always_on_top"}));
}

TEST_F(SetupHook, MockDeviceManagerOnlyForOneOrTrue) {
  struct Case {
    std::optional<std::string> value;
    bool mock;
  };
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {"TRUE", true},
                                         {"true", true},
                                         {"yes", false},
                                         {"0", false},
                                         {"1 ", false},
                                         {std::nullopt, false}}) {
    platform::fake::FakePlatform fresh_fakes;
    auto fresh_runtime =
        std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "test", .threads = 1});
    shell::App fresh{fresh_fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
    // The tasks set-up starts borrow `fresh`: their runtime ends before it does.
    struct Shutdown {
      std::shared_ptr<runtime::Runtime> runtime;
      ~Shutdown() { runtime->shutdown(std::chrono::seconds(1)); }
    } shutdown{fresh_runtime};
    auto fresh_options = options(c.value);
    fresh_options.runtime = fresh_runtime;
    ASSERT_TRUE(setup(fresh, std::make_shared<AppServices>(), fresh_options).ok());
    auto manager = fresh.try_state<services::device_manager::DeviceManager>();
    ASSERT_NE(manager, nullptr);
    std::any concrete = manager->as_any();
    EXPECT_EQ(std::any_cast<services::device_manager::MockDeviceManager*>(&concrete) != nullptr,
              c.mock)
        << c.value.value_or("(unset)");
  }
}

TEST_F(SetupHook, WithoutTheBusItFailsAfterTheEarlierStates) {
  auto result = setup_hook(app, options());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "EventBus must be managed before setup_hook is called");
  EXPECT_EQ(registered, (std::vector<std::string>{"KeepAwakeState", "MenuContext",
                                                  "AudioWorkerHandle", "CaptureState",
                                                  "MicrophoneStateHolder", "AudioPermissionChecker",
                                                  "PeldaIpcCoreHolder", "PeldaSink"}));
}

TEST_F(SetupHook, ARefusedKeepAwakeAbortsBeforeAnyState) {
  keep_awake->refuse_next("no session");
  auto result = setup_hook(app, options());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(registered.empty());
}

TEST_F(SetupHook, ChatModeOnlyWhileTheModeIsChat) {
  EXPECT_FALSE(is_chat_mode(app)());  // no capture state yet
  ASSERT_TRUE(setup(app, std::make_shared<AppServices>(), options()).ok());
  auto chat = is_chat_mode(app);
  EXPECT_FALSE(chat());  // no capture has run
  auto state = app.try_state<records::CaptureState>();
  for (const char* mode : {"notes", "test", "voice", "chat"}) {
    state->lock()->mode = mode;
    EXPECT_EQ(chat(), std::string(mode) == "chat") << mode;
  }
}

TEST_F(SetupHook, ATimeOutWithoutAControllerIsOnlyLogged) {
  fakes::LogCapture logs;
  stop_capture_on_timeout(app, runtime)();
  EXPECT_TRUE(fakes::wait_until([&] {
    return logs.contains("Failed to stop capture on timeout: capture controller not initialized",
                         log::Level::Error);
  }));
}

}  // namespace
}  // namespace desktop::lib
