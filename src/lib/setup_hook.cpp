#include "lib/setup_hook.h"

#include "audio/capture_controller.h"
#include "audio/manager/worker_handle.h"
#include "context/deployment.h"
#include "deep_linking/pending_links.h"
#include "lib/app_services.h"
#include "lib/environment.h"
#include "lib/main_window.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "services/device_manager/mock.h"
#include "services/device_manager/polling_device_manager.h"
#include "services/event_bus/event_bus.h"
#include "services/transcript_repo/transcript_repository.h"
#include "services/web_emitter/webview_emitter.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {

constexpr std::string_view kTarget = "desktop_lib";

using services::device_manager::DeviceManager;
using services::event_bus::EventBus;

template <class T>
void register_state(shell::App& app, const SetupOptions& options, std::string_view name,
                    std::shared_ptr<T> value) {
  app.manage(std::move(value));
  if (options.on_registered) options.on_registered(name);
}

// Stand-in until the main window lands with its guard, watchdogs and fallback: a plain window
// on the web application's address.
Result<shell::Window*> open_main_window(shell::App& app, const std::string& title) {
  shell::WindowConfig config;
  config.label = "main";
  config.title = title;
  config.url = std::string(context::deployment::kWebAppUrl);
  config.width = 1280;
  config.height = 800;
  config.on_page_load = [](shell::Window&, const std::string& url, shell::PageLoad event) {
    if (event == shell::PageLoad::Finished) log::info(kTarget, "Page loaded: {}", url);
  };
  return app.create_window(std::move(config));
}

}  // namespace

Status setup_hook(shell::App& app, const SetupOptions& options) {
  // Keep-awake, the application menu and the system tray are not built yet.
  log::debug(kTarget, "Keep-awake, application menu and system tray not built yet; skipped");

  register_state(app, options, "AudioWorkerHandle",
                 std::make_shared<audio::manager::AudioWorkerHandle>());
  log::debug(kTarget, "✅ Audio worker handle initialized");

  auto capture_state = std::make_shared<audio::CaptureState>();
  register_state(app, options, "CaptureState", capture_state);

  auto bus = app.try_state<EventBus>();
  if (!bus) {
    log::error(kTarget, "❌ EventBus NOT found in managed state - this should never happen!");
    return Err(std::string("EventBus must be managed before setup_hook is called"));
  }
  log::debug(kTarget, "✅ EventBus found in managed state");

  std::shared_ptr<DeviceManager> device_manager;
  if (services::device_manager::use_mock_device_manager(
          options.use_mock_device_manager
              ? std::optional<std::string_view>(*options.use_mock_device_manager)
              : std::nullopt)) {
    log::debug(kTarget, "🧪 Using MockDeviceManager (USE_MOCK_DEVICE_MANAGER=1)");
    device_manager = std::make_shared<services::device_manager::MockDeviceManager>(bus);
  } else {
    log::info(kTarget, "🎤 Using PollingDeviceManager for device change detection");
    device_manager =
        std::make_shared<services::device_manager::PollingDeviceManager>(bus, options.audio_host);
  }
  register_state(app, options, "DeviceManager", device_manager);
  log::debug(kTarget, "✅ DeviceManager initialized");
  log::debug(kTarget, "✅ DeviceManager ready (monitoring starts on capture)");

  register_state(app, options, "TranscriptRepositoryHolder",
                 std::make_shared<services::transcript_repo::TranscriptRepositoryHolder>());
  log::debug(kTarget, "✅ TranscriptRepository holder initialized");

  register_state(app, options, "PendingDeepLink",
                 std::make_shared<deep_linking::PendingDeepLink>());
  register_state(app, options, "PendingAuthCallback",
                 std::make_shared<deep_linking::PendingAuthCallback>());

  auto window = open_main_window(app, window_title(context::deployment::kApiBase));
  if (!window) return Err(window.error());
  shell::Window& main = **window;
  (void)main.show();
  (void)main.unminimize();
  (void)main.set_focus();
  (void)main.set_always_on_top(true);
  (void)main.set_always_on_top(false);
  log::info(kTarget, "Main window created and brought to foreground");

  log::debug(kTarget, "✅ Initializing WebEmitter");
  // The application outlives every service: the emitter borrows it.
  std::shared_ptr<shell::AppHandle> handle(std::shared_ptr<void>{}, &app);
  auto emitter =
      std::make_shared<services::web_emitter::WebEmitter>(handle, bus, options.runtime->executor());
  emitter->start();
  log::debug(kTarget, "✅ WebEmitter started");
  register_state(app, options, "WebEmitter", emitter);

  return {};
}

}  // namespace desktop::lib
