// The real back ends: GTK 3, WebKitGTK 4.1, GApplication over the session bus, GIO.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/keep_awake.h"
#include "platform/pipe.h"
#include "platform/installer_launcher.h"
#include "platform/microphone_use.h"
#include "platform/notifier.h"
#include "platform/process.h"
#include "platform/platform.h"
#include "platform/update_target.h"

namespace desktop::platform::linux {

// Initialises GTK on the calling thread, which becomes the main thread, and builds every back end.
// Fails without a display.
Result<Platform> make_platform();
// Every back end, GTK not yet initialised: the main loop's start() does that, once the single
// instance (which needs only the session bus) has been claimed.
Platform make_unstarted_platform();

// Each back end alone, for programs that need only some. The main loop is one per process.
std::shared_ptr<MainLoop> gtk_main_loop();
std::shared_ptr<WebViewHost> make_webkit_web_view_host();
std::shared_ptr<SingleInstance> make_gio_single_instance();
std::shared_ptr<Dialogs> make_gtk_dialogs();
std::shared_ptr<Opener> make_gio_opener();
std::shared_ptr<Menus> make_gtk_menus();
// The tray icon's image is written into `icon_folder` (the runtime folder).
std::shared_ptr<Tray> make_ayatana_tray(std::filesystem::path icon_folder);
std::shared_ptr<KeepAwake> make_dbus_keep_awake();
std::shared_ptr<UpdateTarget> make_update_target();
// Pipes by name as AF_UNIX sockets in $XDG_RUNTIME_DIR; the served end must be the user's own.
std::shared_ptr<PipeConnector> make_unix_socket_pipe_connector();
std::shared_ptr<InstallerLauncher> make_installer_launcher();
std::shared_ptr<MicrophoneUseProbe> make_pulse_microphone_use();
std::shared_ptr<Notifier> make_libnotify_notifier();
// Child processes through posix_spawn.
std::shared_ptr<ProcessLauncher> make_posix_process_launcher();

// Runs `handler` on the main loop when the process is asked to terminate (SIGTERM, SIGINT,
// SIGHUP). Main thread, after the main loop exists.
void on_termination_signal(std::function<void()> handler);

}  // namespace desktop::platform::linux
