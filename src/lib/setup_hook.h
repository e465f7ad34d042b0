// The set-up hook: creates every shared service, registers each as a managed state in a fixed
// order, opens the main window and starts the start-up tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace desktop::runtime {
class Clock;
class Runtime;
}  // namespace desktop::runtime
namespace desktop::platform {
class AudioHost;
class KeepAwake;
class SpeechClientBuilder;
class MicrophoneUseProbe;
class Notifier;
class ProcessLauncher;
class PipeConnector;
}  // namespace desktop::platform
namespace desktop::shell {
class App;
}
namespace desktop::app_updates {
class Updater;
}

namespace desktop::lib {

struct SetupOptions {
  std::shared_ptr<runtime::Runtime> runtime;           // the shell's asynchronous runtime
  std::shared_ptr<runtime::Clock> clock;               // the watchdogs' and start-up tasks' time
  std::shared_ptr<platform::AudioHost> audio_host;     // devices and the permission check
  std::shared_ptr<platform::KeepAwake> keep_awake;     // the facility behind KeepAwakeState
  std::optional<std::string> use_mock_device_manager;  // the value of USE_MOCK_DEVICE_MANAGER
  std::string app_version;                             // package version of the context
  std::string os_version;
  std::filesystem::path webview_data_dir;  // the main window's profile; empty: ephemeral
  // Where final saves keep what they could not deliver; empty: nowhere (it is lost).
  std::filesystem::path kept_transcripts_dir;
  // The update checks' updater; without one the start-up check does not run.
  std::shared_ptr<app_updates::Updater> updater;
  // The speech streaming back end; none: every open fails as not built.
  std::shared_ptr<platform::SpeechClientBuilder> speech_client_builder;
  // Whether another application records from a microphone; without it the job has no probe.
  std::shared_ptr<platform::MicrophoneUseProbe> microphone_use;
  // The desktop's notification service for the attention toast; without it no toast shows.
  std::shared_ptr<platform::Notifier> notifier;
  std::vector<std::uint8_t> window_icon_png;  // the default window icon, shown by the tray
  // The companion overlay's child process and pipe; without them the overlay cannot start.
  std::shared_ptr<platform::ProcessLauncher> processes;
  std::shared_ptr<platform::PipeConnector> pipes;
  // Told the name of each managed state as it is registered.
  std::function<void(std::string_view)> on_registered;
};

// Needs the event bus and AppServices registered first (setup does that).
Status setup_hook(shell::App& app, const SetupOptions& options);

// The transcription client's chat-mode time-out: pauses the running capture (keeping the
// meeting) from a task on `runtime`; returns at once.
std::function<void()> stop_capture_on_timeout(shell::App& app,
                                              std::shared_ptr<runtime::Runtime> runtime);
// True while the capture's mode is "chat".
std::function<bool()> is_chat_mode(shell::App& app);

}  // namespace desktop::lib
