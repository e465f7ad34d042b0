// The real back ends: GTK 3, WebKitGTK 4.1, GApplication over the session bus, GIO.
#pragma once

#include <functional>
#include <memory>

#include "platform/keep_awake.h"
#include "platform/notifier.h"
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
std::shared_ptr<KeepAwake> make_dbus_keep_awake();
std::shared_ptr<UpdateTarget> make_update_target();
std::shared_ptr<Notifier> make_libnotify_notifier();

// Runs `handler` on the main loop when the process is asked to terminate (SIGTERM, SIGINT,
// SIGHUP). Main thread, after the main loop exists.
void on_termination_signal(std::function<void()> handler);

}  // namespace desktop::platform::linux
