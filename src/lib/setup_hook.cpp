#include "lib/setup_hook.h"

#include <filesystem>
#include <system_error>
#include <boost/asio/thread_pool.hpp>

#include "app_menu/app_menu.h"
#include "app_updates/app_updates.h"
#include "audio/capture_controller.h"
#include "audio/manager/worker.h"
#include "audio/manager/worker_handle.h"
#include "background_scheduler/background_scheduler.h"
#include "background_scheduler/workflow_attention_poll.h"
#include "context/build_info.h"
#include "context/deployment.h"
#include "deep_linking/pending_links.h"
#include "keepawake_utils/keepawake_state.h"
#include "lib/app_services.h"
#include "lib/environment.h"
#include "lib/main_window.h"
#include "menu_actions/menu_actions.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "services/api_client/http_api_client.h"
#include "services/api_client/webview_token_provider.h"
#include "services/audio_permissions/linux_checker.h"
#include "services/device_manager/mock.h"
#include "services/device_manager/polling_device_manager.h"
#include "services/event_bus/event_bus.h"
#include "services/navigation_intent/navigation_intent_store.h"
#include "services/pelda_ipc/desktop.h"
#include "services/pelda_ipc/lifecycle.h"
#include "services/pelda_ipc/lifecycle_host.h"
#include "services/pelda_ipc/pelda_link.h"
#include "services/transcript_repo/cloud_repository.h"
#include "services/transcription/transcription_client.h"
#include "services/web_emitter/webview_emitter.h"
#include "services/workflow_attention/shell_workflow_notification.h"
#include "services/workflow_attention/tracker.h"
#include "shell/app.h"
#include "system_tray/system_tray.h"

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

// Repositories take the transcriber role from the capture state and give it up through it.
std::shared_ptr<services::transcript_repo::TranscriptRepositoryFactory>
transcript_repository_factory(std::shared_ptr<services::api_client::ApiClient> client,
                              std::shared_ptr<EventBus> bus,
                              std::shared_ptr<audio::CaptureState> capture_state,
                              const SetupOptions& options) {
  auto read_is_transcriber = [capture_state] { return capture_state->lock()->is_transcriber; };
  auto on_capture_primary_lost = [capture_state, bus](const std::string& meeting_id) {
    audio::handle_capture_primary_lost(*capture_state, *bus, meeting_id);
  };
  return std::make_shared<services::transcript_repo::CloudTranscriptRepositoryFactory>(
      std::move(client), std::move(bus), std::move(read_is_transcriber),
      std::move(on_capture_primary_lost),
      services::transcript_repo::RepositoryRuntime{options.runtime, options.clock});
}

// Joins of finished worker threads block; they get threads of their own.
boost::asio::any_io_executor join_executor() {
  static boost::asio::thread_pool pool(2);
  return pool.get_executor();
}

std::shared_ptr<shell::AppHandle> borrowed(shell::App& app) {
  // The application outlives every service: they borrow it.
  return std::shared_ptr<shell::AppHandle>(std::shared_ptr<void>{}, &app);
}

Result<std::shared_ptr<services::api_client::HttpApiClient>> make_api_client(
    shell::App& app, const SetupOptions& options, std::string_view environment) {
  auto tokens = std::make_shared<services::api_client::WebviewTokenProvider>(
      borrowed(app), std::string(context::deployment::kWebAppUrl));
  auto client = services::api_client::HttpApiClient::create(
      std::string(context::deployment::kApiBase), std::move(tokens), options.app_version,
      environment);
  if (!client) return Err(client.error());
  return std::make_shared<services::api_client::HttpApiClient>(std::move(*client));
}

boost::asio::awaitable<void> start_pelda(
    std::shared_ptr<services::pelda_ipc::PeldaLifecycle> lifecycle) {
  auto starting = lifecycle->startup();
  if (auto started = co_await std::move(starting); !started)
    log::warn("desktop_lib", "Pelda startup deferred until preferences can be read: {}",
              started.error());
}

void spawn(const SetupOptions& options, boost::asio::awaitable<void> task) {
  options.runtime->spawn(std::move(task));
}

boost::asio::awaitable<void> start_scheduler(background_scheduler::SchedulerInputs inputs) {
  auto started = background_scheduler::init_background_scheduler(inputs);
  if (!started)
    log::error(kTarget, "Failed to initialize background scheduler: {}", started.error());
  co_return;
}

// Job 3: the badge, the page's change event and the toast over the main window.
std::function<boost::asio::awaitable<void>()> attention_poll(
    shell::App& app, const SetupOptions& options, std::shared_ptr<audio::CaptureState> capture,
    std::shared_ptr<ApiClientSlot> slot) {
  namespace wa = services::workflow_attention;
  auto shell = wa::make_app_attention_shell(app);
  std::shared_ptr<wa::OsNotifier> toast;
  if (options.notifier) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    toast = std::make_shared<wa::AttentionToastNotifier>(
        options.notifier, shell, std::string(context::deployment::kAppIdentifier),
        !ec && wa::is_dev_build(exe.parent_path()),
        [&app] { menu_actions::restore_app_window(app); });
  }
  auto notifier =
      std::make_shared<wa::ShellWorkflowNotification>(shell, std::move(capture), std::move(toast));
  auto tracker = std::make_shared<wa::SharedTracker>();
  return [tracker, slot = std::move(slot), notifier, clock = options.clock] {
    return background_scheduler::run_workflow_attention_poll(tracker, slot, notifier, clock);
  };
}

boost::asio::awaitable<void> store_logger_client(
    std::shared_ptr<ApiClientSlot> slot, std::shared_ptr<services::api_client::ApiClient> client) {
  auto locking = slot->mutex.lock();
  auto guard = co_await std::move(locking);
  slot->client = std::move(client);
  log::debug(kTarget, "✅ Cloud logger API client initialized");
}

boost::asio::awaitable<void> pause_on_timeout(shell::App& app) {
  auto controller = app.try_state<audio::CaptureController>();
  if (!controller) {
    log::error("desktop_lib::services::transcription::transcription_client",
               "Failed to stop capture on timeout: {}", "capture controller not initialized");
    co_return;
  }
  auto stopped = co_await controller->stop_mixed_capture(true);
  if (!stopped)
    log::error("desktop_lib::services::transcription::transcription_client",
               "Failed to stop capture on timeout: {}", stopped.error());
}

}  // namespace

std::function<void()> stop_capture_on_timeout(shell::App& app,
                                              std::shared_ptr<runtime::Runtime> runtime) {
  return [&app, runtime] { runtime->spawn(pause_on_timeout(app)); };
}

std::function<bool()> is_chat_mode(shell::App& app) {
  return [&app] {
    auto state = app.try_state<audio::CaptureState>();
    if (!state) return false;
    auto mode = state->copy().mode;
    return mode && *mode == "chat";
  };
}

Status setup_hook(shell::App& app, const SetupOptions& given) {
  SetupOptions options = given;
  if (!options.clock) options.clock = std::make_shared<runtime::SystemClock>();
  auto keepawake = keepawake_utils::AssertionKeepAwakeState::create(options.keep_awake);
  if (!keepawake) return Err(keepawake.error());
  log::debug(kTarget, "✅ Keep-awake initialized in disabled state");
  std::shared_ptr<keepawake_utils::KeepAwakeState> keepawake_state = *keepawake;
  register_state(app, options, "KeepAwakeState", keepawake_state);

  register_state(app, options, "MenuContext",
                 std::make_shared<menu_actions::MenuContext>(menu_actions::MenuContext{
                     options.app_version,
                     [runtime = options.runtime](boost::asio::awaitable<void> task) {
                       runtime->spawn(std::move(task));
                     },
                     options.window_icon_png, options.updater}));
  if (auto menu = app_menu::setup_app_menu(app); !menu)
    log::error(kTarget, "Failed to setup app menu: {}", menu.error());
  if (auto tray = system_tray::setup_system_tray(app); !tray)
    log::error(kTarget, "Failed to setup system tray: {}", tray.error());

  auto worker_handle = std::make_shared<audio::manager::AudioWorkerHandle>();
  register_state(app, options, "AudioWorkerHandle", worker_handle);
  log::debug(kTarget, "✅ Audio worker handle initialized");

  auto capture_state = std::make_shared<audio::CaptureState>();
  register_state(app, options, "CaptureState", capture_state);
  auto mic_state = std::make_shared<audio::MicrophoneStateHolder>();
  register_state(app, options, "MicrophoneStateHolder", mic_state);

  // The consent-store checker is the Windows rule; here the verdict comes from the audio server.
  std::shared_ptr<services::audio_permissions::AudioPermissionChecker> permissions =
      std::make_shared<services::audio_permissions::LinuxPermissionChecker>(options.audio_host);
  register_state(app, options, "AudioPermissionChecker", permissions);
  log::debug(kTarget, "✅ Audio permissions checker initialized");

  auto pelda_holder = std::make_shared<services::pelda_ipc::PeldaCoreHolder>();
  register_state(app, options, "PeldaIpcCoreHolder", pelda_holder);
  log::debug(kTarget, "✅ Pelda IPC state initialized");
  std::shared_ptr<services::pelda_ipc::PeldaSink> pelda_sink =
      std::make_shared<services::pelda_ipc::IpcPeldaSink>(
          app.try_state<services::pelda_ipc::PeldaCoreHolder>());
  register_state(app, options, "PeldaSink", pelda_sink);

  auto bus = app.try_state<EventBus>();
  if (!bus) {
    log::error(kTarget, "❌ EventBus NOT found in managed state - this should never happen!");
    return Err(std::string("EventBus must be managed before setup_hook is called"));
  }
  log::debug(kTarget, "✅ EventBus found in managed state");

  auto speech = options.speech_client_builder ? options.speech_client_builder
                                              : platform::make_unbuilt_speech_client_builder();
  std::shared_ptr<services::transcription::TranscriptionService> transcription =
      std::make_shared<services::transcription::TranscriptionClient>(
          bus, stop_capture_on_timeout(app, options.runtime), is_chat_mode(app), speech,
          options.clock);
  register_state(app, options, "TranscriptionService", transcription);
  log::debug(kTarget, "✅ TranscriptionClient initialized");

  std::shared_ptr<DeviceManager> device_manager;
  if (services::device_manager::use_mock_device_manager(
          options.use_mock_device_manager
              ? std::optional<std::string_view>(*options.use_mock_device_manager)
              : std::nullopt)) {
    log::debug(kTarget, "🧪 Using MockDeviceManager (USE_MOCK_DEVICE_MANAGER=1)");
    device_manager =
        std::make_shared<services::device_manager::MockDeviceManager>(bus, options.clock);
  } else {
    log::info(kTarget, "🎤 Using PollingDeviceManager for device change detection");
    device_manager = std::make_shared<services::device_manager::PollingDeviceManager>(
        bus, options.audio_host, options.clock);
  }
  register_state(app, options, "DeviceManager", device_manager);
  log::debug(kTarget, "✅ DeviceManager initialized");
  log::debug(kTarget, "✅ DeviceManager ready (monitoring starts on capture)");

  auto repository_slot = std::make_shared<services::transcript_repo::TranscriptRepositoryHolder>();
  register_state(app, options, "TranscriptRepositoryHolder", repository_slot);
  log::debug(kTarget, "✅ TranscriptRepository holder initialized");

  register_state(app, options, "PendingUpdate", std::make_shared<app_updates::PendingUpdate>());
  register_state(app, options, "UpdateInstallFlag",
                 std::make_shared<app_updates::UpdateInstallFlag>());

  auto services = app.try_state<AppServices>();
  {
    background_scheduler::SchedulerInputs jobs;
    jobs.capture_state = capture_state;
    jobs.mic_state = mic_state;
    jobs.event_bus = bus;
    jobs.api_client = services ? services->api_client : nullptr;
    jobs.clock = options.clock;
    jobs.spawn = [runtime = options.runtime](boost::asio::awaitable<void> task) {
      runtime->spawn(std::move(task));
    };
    jobs.update_check = {options.updater,
                         [&app] { return app.try_state<app_updates::PendingUpdate>(); }, bus,
                         capture_state};
    if (options.microphone_use) {
      jobs.detect_microphone = [probe = options.microphone_use] {
        return microphone_detector::detect_microphone_usage(*probe);
      };
    }
    if (services)
      jobs.workflow_attention_poll =
          attention_poll(app, options, capture_state, services->api_client);
    spawn(options, start_scheduler(std::move(jobs)));
  }

  register_state(app, options, "PendingDeepLink",
                 std::make_shared<deep_linking::PendingDeepLink>());
  register_state(app, options, "PendingAuthCallback",
                 std::make_shared<deep_linking::PendingAuthCallback>());
  register_state(
      app, options, "NavigationIntentStore",
      std::make_shared<services::navigation_intent::NavigationIntentStore>(options.clock));

  if (auto links = deep_linking::init(app); !links) return Err(links.error());

  auto environment = detect_environment(context::deployment::kApiBase);
  MainWindowOptions window_options;
  window_options.title = window_title(context::deployment::kApiBase);
  window_options.data_dir = options.webview_data_dir;
  window_options.clock = options.clock;
  window_options.spawn = [runtime = options.runtime](boost::asio::awaitable<void> task) {
    runtime->spawn(std::move(task));
  };
  auto window = create_main_window(app, std::move(window_options));
  if (!window) return Err(window.error());
  spawn_never_started_watchdog(window->watchdog);
  bring_to_foreground(*window->window);
  log::info(kTarget, "Main window created and brought to foreground");

  log::info(kTarget, "Initializing API client (version {})", options.app_version);
  auto write_scope = std::make_shared<services::api_client::TranscriptWriteScope>();
  auto api_client = make_api_client(app, options, environment);
  if (!api_client) return Err(api_client.error());
  std::shared_ptr<services::api_client::ApiClient> client =
      std::make_shared<services::api_client::HttpApiClient>(
          std::move(**api_client).with_transcript_write_scope(write_scope));
  register_state(app, options, "ApiClient", client);
  register_state(app, options, "TranscriptWriteScope", write_scope);

  audio::CaptureController::Services parts;
  parts.event_bus = bus;
  parts.device_manager = device_manager;
  parts.transcription_client = transcription;
  parts.capture_state = capture_state;
  parts.worker_handle = worker_handle;
  parts.repository_slot = repository_slot;
  parts.mic_state = mic_state;
  parts.keepawake = keepawake_state;
  parts.pelda_sink = pelda_sink;
  parts.repository_factory = transcript_repository_factory(client, bus, capture_state, options);
  audio::manager::WorkerEnvironment worker_environment;
  worker_environment.host = options.audio_host;
  worker_environment.clock = options.clock;
  parts.worker_spawner =
      std::make_shared<audio::manager::ThreadAudioWorkerSpawner>(std::move(worker_environment));
  parts.ensure_permissions = [permissions]() -> Result<std::string> {
    auto verdict = permissions->ensure_permissions();
    if (!verdict) return Err(verdict.error());
    return services::audio_permissions::debug_text(*verdict);
  };
  register_state(app, options, "CaptureController",
                 audio::CaptureController::create(std::move(parts), options.runtime->executor(),
                                                  join_executor(), {.clock = options.clock}));
  log::debug(kTarget, "✅ CaptureController initialized");

  // The slot is filled before the uploader starts: its first tick comes at once, and with the
  // slot still empty it would discard every line queued since start-up.
  auto logger_client = make_api_client(app, options, environment);
  if (!logger_client) return Err(logger_client.error());
  if (services) {
    if (auto guard = services->api_client->mutex.try_lock()) {
      services->api_client->client = *logger_client;
      log::debug(kTarget, "✅ Cloud logger API client initialized");
    } else {
      // A poll is copying the slot this instant: store once it is done.
      spawn(options, store_logger_client(services->api_client, *logger_client));
    }
  }
  log::debug(kTarget, "✅ Starting cloud logger background task");
  if (services) {
    services::cloud_logging::start_cloud_logger(
        *services->batch_logger, services->api_client,
        LogMetadata{options.app_version, "linux", options.os_version,
                    std::string(context::build_info::kGitCommit),
                    std::string(context::build_info::kBuildDate)},
        options.runtime->executor(), options.clock);
  }

  log::debug(kTarget, "✅ Initializing WebEmitter");
  auto emitter = std::make_shared<services::web_emitter::WebEmitter>(borrowed(app), bus,
                                                                     options.runtime->executor());
  emitter->start();
  log::debug(kTarget, "✅ WebEmitter started");
  register_state(app, options, "WebEmitter", emitter);

  namespace pelda = services::pelda_ipc;
  auto pelda_host = std::make_shared<pelda::PeldaProcessHost>(
      pelda::make_app_desktop(app), app.try_state<pelda::PeldaCoreHolder>(), capture_state,
      pelda::PeldaHostOptions{options.processes, options.pipes,
                              app.try_state<services::navigation_intent::NavigationIntentStore>(),
                              options.clock, options.runtime});
  auto lifecycle =
      std::make_shared<pelda::PeldaLifecycle>(std::make_shared<pelda::ApiPreferenceSource>(client),
                                              pelda_host, options.clock, options.runtime);
  register_state(app, options, "PeldaLifecycle", lifecycle);
  spawn(options, start_pelda(lifecycle));

  if (options.updater) {
    app_updates::UpdateCheckInputs inputs{
        options.updater, [&app] { return app.try_state<app_updates::PendingUpdate>(); }, bus,
        capture_state};
    spawn(options, app_updates::startup_update_check(options.clock, std::move(inputs)));
  }
  return {};
}

}  // namespace desktop::lib
