/*
 * Builds the application's services in a fixed table of steps and hands them over as managed
 * state. setup_hook runs the table over one Wiring, which carries the options and each built
 * service from one step to the next. Where a callback needs a service that is built later, it
 * looks it up in the application when called; the API client for the log uploader and the
 * attention poll travels through a slot in AppServices that is filled late. An error returned by a
 * step ends the set-up, while failures of the menus, the tray, the scheduler and the Pelda start
 * are only logged. Callbacks hold shared pointers or the application, not the Wiring, which is
 * gone once setup_hook returns.
 */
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
#include "lib/app_ports.h"
#include "lib/app_services.h"
#include "context/environment.h"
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
#include "services/transcript_repo/kept_sender.h"
#include "services/transcript_repo/kept_transcripts.h"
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

// T follows from the declared type of the pointer, not from the object behind it. A
// PollingDeviceManager held in a DeviceManager pointer is therefore registered as DeviceManager,
// and changing the type of a Wiring field changes the type under which the state is managed.
template <class T>
void register_state(shell::App& app, const SetupOptions& options, std::string_view name,
                    std::shared_ptr<T> value) {
  app.manage(std::move(value));
  // Reported after the hand-over, so the callback runs when the state is already managed.
  if (options.on_registered) options.on_registered(name);
}

// Where final saves keep what they cannot deliver, and the scope it was to be written in.
struct KeptWrites {
  // Null when no directory for kept transcripts is configured.
  std::shared_ptr<services::transcript_repo::KeptTranscripts> store;
  // The same flag the main API client writes by, not the one of the kept transcripts' sender.
  std::shared_ptr<services::api_client::TranscriptWriteScope> scope;
};

// Repositories take the transcriber role from the capture state and give it up through it.
std::shared_ptr<services::transcript_repo::TranscriptRepositoryFactory>
transcript_repository_factory(std::shared_ptr<services::api_client::ApiClient> client,
                              std::shared_ptr<EventBus> bus,
                              std::shared_ptr<records::CaptureState> capture_state,
                              const SetupOptions& options, KeptWrites kept) {
  // Reads the role under the capture state's lock at each call, so a repository sees a role that
  // was taken or lost after the factory was built.
  auto read_is_transcriber = [capture_state] { return capture_state->lock()->is_transcriber; };
  // Copies the bus pointer, which has to happen before the bus is moved into the factory below.
  // The copies keep the bus and the capture state alive as long as the callback.
  auto on_capture_primary_lost = [capture_state, bus](const std::string& meeting_id) {
    audio::handle_capture_primary_lost(*capture_state, *bus, meeting_id);
  };
  return std::make_shared<services::transcript_repo::CloudTranscriptRepositoryFactory>(
      std::move(client), std::move(bus), std::move(read_is_transcriber),
      std::move(on_capture_primary_lost),
      services::transcript_repo::RepositoryRuntime{options.runtime, options.clock,
                                                   std::move(kept.store), std::move(kept.scope)});
}

// Joins of finished worker threads block; they get threads of their own.
boost::asio::any_io_executor join_executor() {
  // Created on the first call and shared by later ones. With two threads, two joins can block at
  // once and a third waits its turn, while the runtime's own threads stay free.
  static boost::asio::thread_pool pool(2);
  return pool.get_executor();
}

// Uses the aliasing constructor with an empty owner: the pointer is not null, yet it counts no
// references and deletes nothing. A weak_ptr made from it would count as expired at once, so
// holders must keep the shared_ptr itself.
std::shared_ptr<shell::AppHandle> borrowed(shell::App& app) {
  // The application outlives every service: they borrow it.
  return std::shared_ptr<shell::AppHandle>(std::shared_ptr<void>{}, &app);
}

// Each call builds a separate client with its own token provider. It is called twice, for the main
// client and for the log uploader's, and a creation error goes back to the step, which ends the
// set-up with it.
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

// Takes the lifecycle by value, so the coroutine's frame keeps it alive while it is suspended. A
// failed start gives a warning only, because the set-up does not wait for this task.
boost::asio::awaitable<void> start_pelda(
    std::shared_ptr<services::pelda_ipc::PeldaLifecycle> lifecycle) {
  auto starting = lifecycle->startup();
  if (auto started = co_await std::move(starting); !started)
    log::warn("desktop_lib", "Pelda startup deferred until preferences can be read: {}",
              started.error());
}

// Wraps a plain call in a coroutine so that it can be spawned on the runtime. The step has no
// result to check, so a failure ends here in the log and the application goes on without the
// scheduler.
boost::asio::awaitable<void> start_scheduler(background_scheduler::SchedulerInputs inputs) {
  auto started = background_scheduler::init_background_scheduler(inputs);
  if (!started)
    log::error(kTarget, "Failed to initialize background scheduler: {}",
               background_scheduler::debug_text_of_error(started.error()));
  co_return;
}

// Job 3: the badge, the page's change event and the toast over the main window.
std::function<boost::asio::awaitable<void>()> attention_poll(
    shell::App& app, const SetupOptions& options, std::shared_ptr<records::CaptureState> capture,
    std::shared_ptr<ApiClientSlot> slot) {
  namespace wa = services::workflow_attention;
  auto shell = make_app_attention_shell(app);
  // Stays null without a notification service; the workflow notification is still built and is
  // handed the null pointer.
  std::shared_ptr<wa::OsNotifier> toast;
  if (options.notifier) {
    std::error_code ec;
    // On Linux this link names the running executable. The error_code form does not throw: if the
    // link cannot be read, the check below stops at !ec and the build counts as not a development
    // one.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    toast = std::make_shared<wa::AttentionToastNotifier>(
        options.notifier, shell, std::string(context::deployment::kAppIdentifier),
        !ec && wa::is_dev_build(exe.parent_path()),
        [&app] { menu_actions::restore_app_window(app); });
  }
  auto notifier =
      std::make_shared<wa::ShellWorkflowNotification>(shell, std::move(capture), std::move(toast));
  // Made once, outside the returned function, so successive polls share one tracker and what it
  // remembers. Created inside the lambda, it would start afresh at each poll.
  auto tracker = std::make_shared<wa::SharedTracker>();
  return [tracker, slot = std::move(slot), notifier, clock = options.clock] {
    return background_scheduler::run_workflow_attention_poll(tracker, slot, notifier, clock);
  };
}

// The waiting counterpart of the try_lock in cloud_logger_step: it suspends until the slot's mutex
// is free, and the guard then holds it until the coroutine ends.
boost::asio::awaitable<void> store_logger_client(
    std::shared_ptr<ApiClientSlot> slot, std::shared_ptr<services::api_client::ApiClient> client) {
  auto locking = slot->mutex.lock();
  auto guard = co_await std::move(locking);
  slot->client = std::move(client);
  log::debug(kTarget, "✅ Cloud logger API client initialized");
}

// Looks the controller up when the time-out fires, because the transcription client that triggers
// it is built several steps before the controller is registered. If the time-out comes before
// that, it is logged and nothing is stopped.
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

// The returned function only spawns the stop, so the transcription client is not held up by it. It
// keeps the runtime alive through its own pointer but merely refers to the application, which must
// outlive it.
std::function<void()> stop_capture_on_timeout(shell::App& app,
                                              std::shared_ptr<runtime::Runtime> runtime) {
  return [&app, runtime] { runtime->spawn(pause_on_timeout(app)); };
}

// Evaluated afresh at each call, so a change of mode is seen without rebuilding the client. A
// missing capture state and an unset mode both give false.
std::function<bool()> is_chat_mode(shell::App& app) {
  return [&app] {
    auto state = app.try_state<records::CaptureState>();
    if (!state) return false;
    auto mode = state->copy().mode;
    return mode && *mode == "chat";
  };
}

namespace {

// What the earlier steps built, for the later ones.
struct Wiring {
  Wiring(shell::App& app, SetupOptions options) : app(app), options(std::move(options)) {}

  shell::App& app;
  // A copy of the caller's options, so setup_hook can fill in a missing clock without touching the
  // original.
  SetupOptions options;
  std::shared_ptr<keepawake_utils::KeepAwakeState> keepawake;
  std::shared_ptr<audio::manager::AudioWorkerHandle> worker_handle;
  std::shared_ptr<records::CaptureState> capture_state;
  std::shared_ptr<records::MicrophoneStateHolder> mic_state;
  std::shared_ptr<services::audio_permissions::AudioPermissionChecker> permissions;
  std::shared_ptr<services::pelda_ipc::PeldaSink> pelda_sink;
  // Null until event_bus_step; the steps before it must not use it.
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<services::transcription::TranscriptionService> transcription;
  std::shared_ptr<DeviceManager> device_manager;
  std::shared_ptr<services::transcript_repo::TranscriptRepositoryHolder> repository_slot;
  // Looked up in background_scheduler_step and may stay null, so its users check it first.
  std::shared_ptr<AppServices> app_services;
  // Set by api_client_step and read again by cloud_logger_step, which must therefore come later.
  // It is a view and does not own its text.
  std::string_view environment;
  // Null until api_client_step. The scheduler is set up earlier and so gets the slot in
  // AppServices instead of this pointer.
  std::shared_ptr<services::api_client::ApiClient> client;
  std::shared_ptr<services::api_client::TranscriptWriteScope> write_scope;
  // The kept transcripts' sender writes by a scope flag of its own.
  std::shared_ptr<services::api_client::ApiClient> kept_client;
  std::shared_ptr<services::api_client::TranscriptWriteScope> kept_scope;

  template <class T>
  void add(std::string_view name, std::shared_ptr<T> value) {
    register_state(app, options, name, std::move(value));
  }
  void spawn(boost::asio::awaitable<void> task) { options.runtime->spawn(std::move(task)); }
  // Captures the runtime and not this Wiring, because the menus and the main window keep the
  // function after the set-up has ended.
  std::function<void(boost::asio::awaitable<void>)> spawner() const {
    return [runtime = options.runtime](boost::asio::awaitable<void> task) {
      runtime->spawn(std::move(task));
    };
  }
};

// Comes first and is fatal on failure: without the facility behind it nothing else is built. The
// capture controller later receives the same object.
Status keep_awake_step(Wiring& w) {
  auto keepawake = keepawake_utils::AssertionKeepAwakeState::create(w.options.keep_awake);
  if (!keepawake) return Err(keepawake.error());
  log::debug(kTarget, "✅ Keep-awake initialized in disabled state");
  w.keepawake = *keepawake;
  w.add("KeepAwakeState", w.keepawake);
  return {};
}

// Cannot fail the set-up. A menu or tray that cannot be built is logged, and the two are
// independent: a failed menu does not stop the tray from being tried.
Status menus_step(Wiring& w) {
  w.add("MenuContext",
        std::make_shared<menu_actions::MenuContext>(menu_actions::MenuContext{
            w.options.app_version, w.spawner(), w.options.window_icon_png, w.options.updater}));
  if (auto menu = app_menu::setup_app_menu(w.app); !menu)
    log::error(kTarget, "Failed to setup app menu: {}", menu.error());
  if (auto tray = system_tray::setup_system_tray(w.app); !tray)
    log::error(kTarget, "Failed to setup system tray: {}", tray.error());
  return {};
}

// Makes the objects that describe a capture before anything that reads them. The scheduler, the
// transcript repositories, the capture controller, the Pelda host and the update check all get
// this one CaptureState, so a change made by one is seen by the others.
Status audio_state_step(Wiring& w) {
  w.worker_handle = std::make_shared<audio::manager::AudioWorkerHandle>();
  w.add("AudioWorkerHandle", w.worker_handle);
  log::debug(kTarget, "✅ Audio worker handle initialized");

  w.capture_state = std::make_shared<records::CaptureState>();
  w.add("CaptureState", w.capture_state);
  w.mic_state = std::make_shared<records::MicrophoneStateHolder>();
  w.add("MicrophoneStateHolder", w.mic_state);

  // The consent-store checker is the Windows rule; here the verdict comes from the audio server.
  w.permissions =
      std::make_shared<services::audio_permissions::LinuxPermissionChecker>(w.options.audio_host);
  w.add("AudioPermissionChecker", w.permissions);
  log::debug(kTarget, "✅ Audio permissions checker initialized");
  return {};
}

// The holder has to be registered before the sink is built, since the sink is given whatever the
// lookup for it returns.
Status pelda_state_step(Wiring& w) {
  w.add("PeldaIpcCoreHolder", std::make_shared<services::pelda_ipc::PeldaCoreHolder>());
  log::debug(kTarget, "✅ Pelda IPC state initialized");
  w.pelda_sink = std::make_shared<services::pelda_ipc::IpcPeldaSink>(
      w.app.try_state<services::pelda_ipc::PeldaCoreHolder>());
  w.add("PeldaSink", w.pelda_sink);
  return {};
}

// Takes the bus from the managed state instead of creating one, so that services here publish on
// the same bus as the rest of the application. By the time a missing bus is noticed, the four
// earlier steps have already registered their states, and these are not withdrawn.
Status event_bus_step(Wiring& w) {
  w.bus = w.app.try_state<EventBus>();
  if (!w.bus) {
    log::error(kTarget, "❌ EventBus NOT found in managed state - this should never happen!");
    return Err(std::string("EventBus must be managed before setup_hook is called"));
  }
  log::debug(kTarget, "✅ EventBus found in managed state");
  return {};
}

// Both callbacks reach the application lazily, which lets this step run before the capture
// controller exists.
Status transcription_step(Wiring& w) {
  auto speech = w.options.speech_client_builder ? w.options.speech_client_builder
                                                : platform::make_unbuilt_speech_client_builder();
  w.transcription = std::make_shared<services::transcription::TranscriptionClient>(
      w.bus, stop_capture_on_timeout(w.app, w.options.runtime), is_chat_mode(w.app), speech,
      w.options.clock);
  w.add("TranscriptionService", w.transcription);
  log::debug(kTarget, "✅ TranscriptionClient initialized");
  return {};
}

// Selects the implementation once per run. Both variants get the bus and the clock, but only the
// polling one is given the audio host. An option that is not set is passed on as nullopt, leaving
// the decision to use_mock_device_manager.
Status device_manager_step(Wiring& w) {
  const auto& mock = w.options.use_mock_device_manager;
  if (services::device_manager::use_mock_device_manager(
          mock ? std::optional<std::string_view>(*mock) : std::nullopt)) {
    log::debug(kTarget, "🧪 Using MockDeviceManager (USE_MOCK_DEVICE_MANAGER=1)");
    w.device_manager =
        std::make_shared<services::device_manager::MockDeviceManager>(w.bus, w.options.clock);
  } else {
    log::info(kTarget, "🎤 Using PollingDeviceManager for device change detection");
    w.device_manager = std::make_shared<services::device_manager::PollingDeviceManager>(
        w.bus, w.options.audio_host, w.options.clock);
  }
  w.add("DeviceManager", w.device_manager);
  log::debug(kTarget, "✅ DeviceManager initialized");
  log::debug(kTarget, "✅ DeviceManager ready (monitoring starts on capture)");
  return {};
}

// Registers the holder empty. The capture controller gets the same holder as its repository slot,
// together with the factory that makes repositories.
Status transcript_repository_step(Wiring& w) {
  w.repository_slot = std::make_shared<services::transcript_repo::TranscriptRepositoryHolder>();
  w.add("TranscriptRepositoryHolder", w.repository_slot);
  log::debug(kTarget, "✅ TranscriptRepository holder initialized");
  return {};
}

// Must precede the steps that hand out lookups for PendingUpdate: the scheduler's update check and
// the start-up check.
Status update_state_step(Wiring& w) {
  w.add("PendingUpdate", std::make_shared<app_updates::PendingUpdate>());
  w.add("UpdateInstallFlag", std::make_shared<app_updates::UpdateInstallFlag>());
  return {};
}

// Collects the jobs' inputs and starts the scheduler as a task. It runs before the API client
// exists, so the jobs get the slot, which cloud_logger_step fills later.
Status background_scheduler_step(Wiring& w) {
  auto& app = w.app;
  // Also serves cloud_logger_step. If this step were moved behind that one, the pointer would
  // still be null there and no log uploader would start.
  w.app_services = app.try_state<AppServices>();
  background_scheduler::SchedulerInputs jobs;
  jobs.capture_state = w.capture_state;
  jobs.mic_state = w.mic_state;
  jobs.event_bus = w.bus;
  jobs.api_client = w.app_services ? w.app_services->api_client : nullptr;
  jobs.clock = w.options.clock;
  jobs.spawn = w.spawner();
  jobs.update_check = {w.options.updater,
                       [&app] { return app.try_state<app_updates::PendingUpdate>(); }, w.bus,
                       w.capture_state};
  // The job's probe function is left empty when there is nothing to ask. Otherwise the lambda
  // shares ownership of the probe, so the job can call it long after the set-up.
  if (w.options.microphone_use) {
    jobs.detect_microphone = [probe = w.options.microphone_use] {
      return microphone_detector::detect_microphone_usage(*probe);
    };
  }
  if (w.app_services)
    jobs.workflow_attention_poll =
        attention_poll(app, w.options, w.capture_state, w.app_services->api_client);
  w.spawn(start_scheduler(std::move(jobs)));
  return {};
}

// The three states are registered before the links are initialised, so a link that arrives at once
// finds them in place. Unlike a menu failure, an error here ends the set-up.
Status deep_links_step(Wiring& w) {
  w.add("PendingDeepLink", std::make_shared<deep_linking::PendingDeepLink>());
  w.add("PendingAuthCallback", std::make_shared<deep_linking::PendingAuthCallback>());
  w.add("NavigationIntentStore",
        std::make_shared<services::navigation_intent::NavigationIntentStore>(w.options.clock));
  if (auto links = deep_linking::init(w.app); !links) return Err(links.error());
  return {};
}

// Gives up the set-up if the window cannot be created, so no API client, capture controller or
// uploader is built after that.
Status main_window_step(Wiring& w) {
  MainWindowOptions window_options;
  window_options.title = window_title(context::deployment::kApiBase);
  window_options.data_dir = w.options.webview_data_dir;
  window_options.clock = w.options.clock;
  window_options.spawn = w.spawner();
  auto window = create_main_window(w.app, std::move(window_options));
  if (!window) return Err(window.error());
  // Covers a window that reports no page load whatsoever; the other native watchdog is started by
  // a load event and would not run then.
  spawn_never_started_watchdog(w.app, window->watchdog);
  bring_to_foreground(*window->window);
  log::info(kTarget, "Main window created and brought to foreground");
  return {};
}

// Derives two clients from one: the main client, and a second for sending kept transcripts. Each
// gets its own write scope, so setting the flag for a kept transcript does not alter the scope
// under which a running meeting is written.
Status api_client_step(Wiring& w) {
  w.environment = context::detect_environment(context::deployment::kApiBase);
  log::info(kTarget, "Initializing API client (version {})", w.options.app_version);
  auto write_scope = std::make_shared<services::api_client::TranscriptWriteScope>();
  auto api_client = make_api_client(w.app, w.options, w.environment);
  if (!api_client) return Err(api_client.error());
  w.kept_scope = std::make_shared<services::api_client::TranscriptWriteScope>();
  // Copies the base client. This must stay ahead of the next statement, which moves the base
  // client away.
  w.kept_client = std::make_shared<services::api_client::HttpApiClient>(
      services::api_client::HttpApiClient(**api_client).with_transcript_write_scope(w.kept_scope));
  w.client = std::make_shared<services::api_client::HttpApiClient>(
      std::move(**api_client).with_transcript_write_scope(write_scope));
  w.write_scope = write_scope;
  w.add("ApiClient", w.client);
  w.add("TranscriptWriteScope", write_scope);
  return {};
}

// Assembles what earlier steps built, so it has to follow the device manager, the transcription
// client, the repository holder and the API client.
Status capture_controller_step(Wiring& w) {
  audio::CaptureController::Services parts;
  parts.event_bus = w.bus;
  parts.device_manager = w.device_manager;
  parts.transcription_client = w.transcription;
  parts.capture_state = w.capture_state;
  parts.worker_handle = w.worker_handle;
  parts.repository_slot = w.repository_slot;
  parts.mic_state = w.mic_state;
  parts.keepawake = w.keepawake;
  parts.pelda_sink = w.pelda_sink;
  // What a final save could not deliver, in this run or an earlier one, is sent from here.
  std::shared_ptr<services::transcript_repo::KeptTranscripts> kept;
  // With an empty directory the store stays null: no sender is spawned and the repository factory
  // gets a null store. With a directory, the sender and the factory share one store.
  if (!w.options.kept_transcripts_dir.empty()) {
    kept = std::make_shared<services::transcript_repo::KeptTranscripts>(
        w.options.kept_transcripts_dir);
    w.spawn(services::transcript_repo::send_kept_transcripts(kept, w.kept_client, w.kept_scope,
                                                             w.options.clock));
  }
  // Moves the store away, so it comes after the sender above has been given its pointer.
  parts.repository_factory = transcript_repository_factory(
      w.client, w.bus, w.capture_state, w.options, {std::move(kept), w.write_scope});
  audio::manager::WorkerEnvironment worker_environment;
  worker_environment.host = w.options.audio_host;
  worker_environment.clock = w.options.clock;
  parts.worker_spawner =
      std::make_shared<audio::manager::ThreadAudioWorkerSpawner>(std::move(worker_environment));
  // Reduces the verdict to its text, so the controller does not depend on the verdict type; an
  // error passes through unchanged. The lambda shares ownership of the checker.
  parts.ensure_permissions = [permissions = w.permissions]() -> Result<std::string> {
    auto verdict = permissions->ensure_permissions();
    if (!verdict) return Err(verdict.error());
    return services::audio_permissions::debug_text(*verdict);
  };
  w.add("CaptureController",
        audio::CaptureController::create(std::move(parts), w.options.runtime->executor(),
                                         join_executor(), {.clock = w.options.clock}));
  log::debug(kTarget, "✅ CaptureController initialized");
  return {};
}

// Builds a client separate from the main one and puts it in the slot shared with the attention
// poll. Without AppServices the client is still created, and an error still ends the set-up, but
// no uploader starts.
Status cloud_logger_step(Wiring& w) {
  // The slot is filled before the uploader starts: its first tick comes at once, and with the
  // slot still empty it would discard every line queued since start-up.
  auto logger_client = make_api_client(w.app, w.options, w.environment);
  if (!logger_client) return Err(logger_client.error());
  if (w.app_services) {
    // This function is not a coroutine and cannot wait for the asynchronous mutex, so it only
    // tries. The guard lives until the end of this if statement and is released before the
    // uploader is given the same slot.
    if (auto guard = w.app_services->api_client->mutex.try_lock()) {
      w.app_services->api_client->client = *logger_client;
      log::debug(kTarget, "✅ Cloud logger API client initialized");
    } else {
      // A poll is copying the slot this instant: store once it is done.
      w.spawn(store_logger_client(w.app_services->api_client, *logger_client));
    }
  }
  log::debug(kTarget, "✅ Starting cloud logger background task");
  if (w.app_services) {
    services::cloud_logging::start_cloud_logger(
        *w.app_services->batch_logger, w.app_services->api_client,
        LogMetadata{w.options.app_version, "linux", w.options.os_version,
                    std::string(context::build_info::kGitCommit),
                    std::string(context::build_info::kBuildDate)},
        w.options.runtime->executor(), w.options.clock);
  }
  return {};
}

Status web_emitter_step(Wiring& w) {
  log::debug(kTarget, "✅ Initializing WebEmitter");
  auto emitter = std::make_shared<services::web_emitter::WebEmitter>(borrowed(w.app), w.bus,
                                                                     w.options.runtime->executor());
  // Started before it is registered, so code that finds the emitter in the managed state finds it
  // already started.
  emitter->start();
  log::debug(kTarget, "✅ WebEmitter started");
  w.add("WebEmitter", emitter);
  return {};
}

// Joins the process host to the lifecycle that drives it. The host needs the core holder and the
// navigation store from earlier steps, and the preference source needs the main API client, so
// this step cannot move ahead of those.
Status pelda_step(Wiring& w) {
  namespace pelda = services::pelda_ipc;
  auto& app = w.app;
  auto pelda_host = std::make_shared<pelda::PeldaProcessHost>(
      make_app_desktop(app), app.try_state<pelda::PeldaCoreHolder>(), w.capture_state,
      pelda::PeldaHostOptions{w.options.processes, w.options.pipes,
                              app.try_state<services::navigation_intent::NavigationIntentStore>(),
                              w.options.clock, w.options.runtime});
  auto lifecycle = std::make_shared<pelda::PeldaLifecycle>(
      std::make_shared<pelda::ApiPreferenceSource>(w.client), pelda_host, w.options.clock,
      w.options.runtime);
  w.add("PeldaLifecycle", lifecycle);
  w.spawn(start_pelda(lifecycle));
  return {};
}

Status startup_update_check_step(Wiring& w) {
  // A missing updater is a valid configuration and counts as success.
  if (!w.options.updater) return {};
  auto& app = w.app;
  app_updates::UpdateCheckInputs inputs{
      w.options.updater, [&app] { return app.try_state<app_updates::PendingUpdate>(); }, w.bus,
      w.capture_state};
  w.spawn(app_updates::startup_update_check(w.options.clock, std::move(inputs)));
  return {};
}

// In registration order: a later step may use what an earlier one built, and the first failing
// step ends the set-up.
constexpr Status (*kSteps[])(Wiring&) = {
    keep_awake_step,     menus_step,
    audio_state_step,    pelda_state_step,
    event_bus_step,      transcription_step,
    device_manager_step, transcript_repository_step,
    update_state_step,   background_scheduler_step,
    deep_links_step,     main_window_step,
    api_client_step,     capture_controller_step,
    cloud_logger_step,   web_emitter_step,
    pelda_step,          startup_update_check_step,
};

}  // namespace

// options.runtime must be set, since steps spawn on it without checking. On an error the steps
// already done are not undone: registered states stay with the application and spawned tasks keep
// running.
Status setup_hook(shell::App& app, const SetupOptions& given) {
  Wiring wiring{app, given};
  // Filled in before the first step, because the steps copy the clock pointer into the services
  // they build.
  if (!wiring.options.clock) wiring.options.clock = std::make_shared<runtime::SystemClock>();
  for (auto* step : kSteps) {
    if (auto status = step(wiring); !status) return status;
  }
  return {};
}

}  // namespace desktop::lib
