// The run-event handling of the window event loop: exit, restart and the close request of the
// main window. Every step reaches its service through a function the caller supplies, so the
// order and the time limits can be tested without a shell.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/result.h"

namespace desktop::platform {
class MainLoop;
}
namespace desktop::runtime {
class Runtime;
}
namespace desktop::shell {
class App;
class RunEvent;
}  // namespace desktop::shell

namespace desktop::services::cloud_logging {
class ApiBatchLogger;
}  // namespace desktop::services::cloud_logging

namespace desktop::lib {

using services::cloud_logging::ApiBatchLogger;

// Completion of an asynchronous step; may be called from any thread, at most once.
using Done = std::function<void(Status)>;
using AsyncStep = std::function<void(Done)>;

struct ShutdownBounds {
  std::chrono::milliseconds capture_stop{5000};
  std::chrono::milliseconds flush{5000};
  std::chrono::milliseconds restart_flush{1000};
  std::chrono::milliseconds overlay_terminate{5000};
  std::chrono::milliseconds tape_release{2000};
};

// The steps exit and restart drive. An empty member stands for a service that is not
// registered; its step is skipped.
struct ShutdownSteps {
  // Stops a running capture with the repository's final save; resolves at once when none runs.
  AsyncStep stop_capture;
  // Keep-awake off with the reason "app exit".
  std::function<Status()> disable_keepawake;
  // Signals the web emitter to stop; false when none is registered.
  std::function<bool()> stop_emitter;
  // Closes the diagnostic audio tape; resolves true once its writer has written out what it was
  // handed and closed its files, false when no tape is open.
  std::function<void(std::function<void(bool)>)> release_tape;
  AsyncStep flush_logs;
  // Locks the overlay core holder and shuts the core down; resolves true when a core was there.
  std::function<void(std::function<void(bool)>)> terminate_overlay;
  // Runs queued main-thread work for at most the given time, so waits keep the loop serving.
  std::function<void(std::chrono::nanoseconds)> serve_main;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Shell clean-up, exit request with the code, end of the process. Tests return from it.
  std::function<void(int)> end_process;
};

struct RunEventDeps {
  ShutdownSteps shutdown;
  ShutdownBounds bounds;
  // Whether an update is being installed; empty when the flag is not registered.
  std::function<bool()> update_installing;
  // Hides the window "main": true when hidden, false when there is no such window.
  std::function<Result<bool>()> hide_main_window;
  std::function<void()> show_quit_confirmation;
  // Set by the first exit request: one that arrives while the exit is under way (the waits
  // keep the loop serving) is ignored.
  std::shared_ptr<std::atomic<bool>> exiting = std::make_shared<std::atomic<bool>>(false);
};

// The full exit, each step whether or not the previous one succeeded; ends with
// end_process(0) and answers 0.
int run_exit(const ShutdownSteps& steps, const ShutdownBounds& bounds);
// The bounded capture stop and the quick flush before a restart; the shell then restarts the
// program.
void run_restart(const ShutdownSteps& steps, const ShutdownBounds& bounds);

// Before an update's installer starts, off the main thread: keep-awake off, the overlay
// terminated and the logs flushed, all within `bound` of real time, then `release_shell`
// (the shell's tray and windows). The process ends right after the installer's start.
void run_pre_install_exit(const ShutdownSteps& steps, std::chrono::milliseconds bound,
                          const std::function<void()>& release_shell);

// The installer's pre-exit step and the end of the process, over the application's services.
std::function<void()> make_pre_install_exit(shell::App& app, std::shared_ptr<ApiBatchLogger> logger,
                                            std::shared_ptr<runtime::Runtime> runtime);
void end_process_after_install(int code);

// The loop's run-event handler (main thread).
void handle_run_event(const RunEventDeps& deps, shell::RunEvent& event);

// Fills what the shell itself provides: main-loop service through `loop`, the steady clock, the
// end of the process (clean-up, quit, log flush, _Exit), hiding the window "main", and the
// keep-awake and web-emitter steps over the managed states (looked up when the event arrives).
// The capture stop, log flush, overlay terminate, update flag and quit confirmation stay for
// the caller to fill.
RunEventDeps shell_run_event_deps(shell::App& app, std::shared_ptr<platform::MainLoop> loop);

// The handler `run` installs: the shell's part plus the capture stop through the managed
// CaptureController, the release of the run's audio tape, the flush of `logger`, the overlay
// terminate through the managed core holder, the update-install flag and the quit confirmation.
std::function<void(shell::App&, shell::RunEvent&)> make_run_event_handler(
    shell::App& app, std::shared_ptr<platform::MainLoop> loop,
    std::shared_ptr<ApiBatchLogger> logger, std::shared_ptr<runtime::Runtime> runtime);

}  // namespace desktop::lib
