/*
 * Shuts the application down in a fixed order while the main loop keeps running. Exit and restart
 * start asynchronous steps one after another, and a shared polling wait serves the loop until the
 * step answers or its limit passes, so a stuck service delays the end but does not block it. The
 * path before an installer runs on another thread, so it starts its steps together and sleeps on
 * one condition with one deadline. The factories at the end bind these steps to the services the
 * app manages, looked up when a step runs rather than when the handler is built.
 */
#include "lib/run_events.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "app_updates/app_updates.h"
#include "audio/capture_controller.h"
#include "audio/tape.h"
#include "keepawake_utils/keepawake_utils.h"
#include "lib/app_services.h"
#include "menu_actions/menu_actions.h"
#include "platform/main_loop.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "services/pelda_ipc/pelda_link.h"
#include "services/web_emitter/webview_emitter.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "desktop_lib";
// Longest stretch of loop service between two looks at the outcome, so a finished step is normally
// noticed within about 10 ms.
constexpr auto kServeSlice = std::chrono::milliseconds(10);

// Meeting point of a waiter and a completion that may come from another thread, hence the mutex.
// The first value stays; a later set is ignored.
template <class T>
struct Outcome {
  std::mutex mutex;
  std::optional<T> value;

  void set(T v) {
    std::lock_guard lock(mutex);
    if (!value) value = std::move(v);
  }
  std::optional<T> get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

std::chrono::steady_clock::time_point now_of(const ShutdownSteps& steps) {
  return steps.now ? steps.now() : std::chrono::steady_clock::now();
}

// Without serve_main the wait is a plain sleep of at most 1 ms, and no main-thread work runs
// meanwhile.
void serve(const ShutdownSteps& steps, std::chrono::nanoseconds max_wait) {
  if (steps.serve_main)
    steps.serve_main(max_wait);
  else
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(max_wait, 1ms));
}

// Starts `start` and keeps the main loop serving until it resolves or `limit` has passed;
// nullopt on the time-out. The unfinished step is left behind.
template <class T>
std::optional<T> wait_bounded(const ShutdownSteps& steps, std::chrono::milliseconds limit,
                              const std::function<void(std::function<void(T)>)>& start) {
  // Shared with the callback, because a step that answers after the time-out still writes here
  // when this function has already returned.
  auto outcome = std::make_shared<Outcome<T>>();
  // Fixed before start is called, so time that start spends before returning counts against the
  // limit.
  auto deadline = now_of(steps) + limit;
  start([outcome](T value) { outcome->set(std::move(value)); });
  for (;;) {
    // Looked at before the clock, so a step that answers inside start, or during the last slice,
    // counts as done even with a limit of zero.
    if (auto v = outcome->get()) return v;
    auto now = now_of(steps);
    if (now >= deadline) return std::nullopt;
    // With 4 ms left this serves for 4 ms, with 300 ms left for 10 ms, so a slice is not asked to
    // run past the deadline.
    serve(steps, std::min<std::chrono::nanoseconds>(deadline - now, kServeSlice));
  }
}

// The result has two layers: nullopt means the time ran out, while a Status that is not ok means
// the step finished and failed.
std::optional<Status> run_async(const ShutdownSteps& steps, std::chrono::milliseconds limit,
                                const AsyncStep& step) {
  return wait_bounded<Status>(steps, limit,
                              [&](std::function<void(Status)> done) { step(std::move(done)); });
}

void stop_emitter(const ShutdownSteps& steps) {
  if (!steps.stop_emitter || !steps.stop_emitter()) return;
  log::info(kTarget, "✅ WebEmitter shutdown signal sent");
}

}  // namespace

namespace {

// A running capture is saved first, so neither quitting nor restarting loses its transcript.
void stop_capture_bounded(const ShutdownSteps& steps, const ShutdownBounds& bounds,
                          std::string_view occasion) {
  if (!steps.stop_capture) return;
  log::info(kTarget, "🛑 App {} requested - stopping any running capture", occasion);
  auto stopped = run_async(steps, bounds.capture_stop, steps.stop_capture);
  if (!stopped)
    log::warn(kTarget, "Timed out while stopping capture on {}", occasion);
  else if (!stopped->ok())
    log::warn(kTarget, "Failed to stop capture on {}: {}", occasion, stopped->error());
}

}  // namespace

// The bounded waits run in sequence, so their limits add up: with the defaults 5000 + 2000 + 5000
// + 5000 ms, about 17 seconds at worst. The synchronous steps have no limit of their own.
int run_exit(const ShutdownSteps& steps, const ShutdownBounds& bounds) {
  stop_capture_bounded(steps, bounds, "exit");

  log::info(kTarget, "🛑 App exit requested - disabling keep-awake");
  if (steps.disable_keepawake) {
    if (auto off = steps.disable_keepawake(); !off.ok())
      log::warn(kTarget, "Failed to disable keep-awake on exit: {}", off.error());
  }

  log::info(kTarget, "🛑 Stopping WebEmitter...");
  stop_emitter(steps);

  // Before the flush, so the tape's last lines reach the upload too.
  if (steps.release_tape && !wait_bounded<bool>(steps, bounds.tape_release, steps.release_tape))
    log::warn(kTarget, "Timed out while closing the audio tape on exit");

  log::info(kTarget, "🛑 Flushing cloud logs before exit...");
  if (steps.flush_logs) {
    auto flushed = run_async(steps, bounds.flush, steps.flush_logs);
    if (!flushed)
      log::warn(kTarget, "Timed out while flushing cloud logs on exit");
    else if (!flushed->ok())
      log::warn(kTarget, "Failed to flush cloud logs on exit: {}", flushed->error());
    else
      log::info(kTarget, "✅ Cloud logs flushed successfully");
  }

  // The holder's lock may be held by a stuck overlay command: the whole step is bounded.
  if (steps.terminate_overlay) {
    // Three answers are possible: nullopt for a time-out, true when a terminate was sent, and
    // false when there was nothing to terminate, which is not logged.
    auto sent = wait_bounded<bool>(steps, bounds.overlay_terminate, steps.terminate_overlay);
    if (!sent)
      log::warn(kTarget, "Timed out while sending Pelda terminate on exit");
    else if (*sent)
      log::info(kTarget, "✅ Pelda terminate signal sent");
  }

  // The shell's end_process does not come back, so the return below is reached only when the step
  // is empty or a supplied one returns.
  if (steps.end_process) steps.end_process(0);
  return 0;
}

// Waits at most about 6 seconds with the defaults: 5000 ms for the capture and 1000 ms for the
// flush. Keep-awake, tape and overlay are not touched on this path.
void run_restart(const ShutdownSteps& steps, const ShutdownBounds& bounds) {
  stop_capture_bounded(steps, bounds, "restart");
  log::info(kTarget, "🔄 App restart requested - quick log flush");
  stop_emitter(steps);
  if (!steps.flush_logs) return;
  auto flushed = run_async(steps, bounds.restart_flush, steps.flush_logs);
  if (!flushed)
    log::warn(kTarget, "⚠️ Log flush timed out before restart");
  else if (!flushed->ok())
    log::warn(kTarget, "⚠️ Failed to flush logs before restart: {}", flushed->error());
  else
    log::info(kTarget, "✅ Logs flushed before restart");
}

void handle_run_event(const RunEventDeps& deps, shell::RunEvent& event) {
  using Kind = shell::RunEvent::Kind;
  if (event.kind() == Kind::ExitRequested) {
    // The exchange sets the flag and reads its old value in one step. The waits below serve the
    // main loop, so a second exit request can arrive inside the first; it finds true here and is
    // prevented instead of starting the steps again.
    if (deps.exiting->exchange(true)) {
      event.prevent();
      return;
    }
    if (event.exit_code() == shell::kRestartCode) {
      run_restart(deps.shutdown, deps.bounds);
      // Cleared again after a restart's preparation, so a later exit request is handled; the exit
      // branch leaves the flag set.
      deps.exiting->store(false);
    } else {
      run_exit(deps.shutdown, deps.bounds);
    }
    return;
  }
  if (event.kind() != Kind::WindowCloseRequested || event.window_label() != "main") return;
  // The main window does not close by itself: it is either hidden or left open behind the quit
  // confirmation. Close requests of other windows returned above without being prevented.
  event.prevent();
  // While an update is being installed the window is only hidden, so the process that carries out
  // the installation keeps running.
  if (deps.update_installing && deps.update_installing()) {
    log::info(kTarget, "🛑 Window close requested during update - hiding");
    if (!deps.hide_main_window) return;
    if (auto hidden = deps.hide_main_window(); !hidden.ok())
      log::error(kTarget, "Failed to hide main window: {}", hidden.error());
    return;
  }
  log::info(kTarget, "🛑 Window close requested - confirming quit");
  if (deps.show_quit_confirmation) deps.show_quit_confirmation();
}

void run_pre_install_exit(const ShutdownSteps& steps, std::chrono::milliseconds bound,
                          const std::function<void()>& release_shell) {
  // Off the main thread: the steps that need it get it, and this thread waits on a condition.
  struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    int open = 0;
    std::optional<Status> flushed;
  };
  // Shared with both callbacks, since one that answers after the deadline still locks the mutex
  // and counts down when this function has returned.
  auto latch = std::make_shared<Latch>();
  // Taken before keep-awake is switched off, so that call uses up part of the same bound.
  auto deadline = std::chrono::steady_clock::now() + bound;
  log::info(kTarget, "🛑 Installer starting - disabling keep-awake");
  if (steps.disable_keepawake) {
    if (auto off = steps.disable_keepawake(); !off.ok())
      log::warn(kTarget, "Failed to disable keep-awake before installer start: {}", off.error());
  }
  if (steps.terminate_overlay) {
    {
      // Counted before the step starts, because the callback may run inside the call itself. The
      // lock is released first for the same reason: the callback takes this mutex, which is not
      // recursive.
      std::lock_guard lock(latch->mutex);
      ++latch->open;
    }
    steps.terminate_overlay([latch](bool) {
      std::lock_guard lock(latch->mutex);
      --latch->open;
      latch->changed.notify_all();
    });
  }
  if (steps.flush_logs) {
    {
      std::lock_guard lock(latch->mutex);
      ++latch->open;
    }
    steps.flush_logs([latch](Status s) {
      std::lock_guard lock(latch->mutex);
      --latch->open;
      // Stored under the same lock as the count, so a waiter that sees open at 0 also sees the
      // flush result.
      latch->flushed = std::move(s);
      latch->changed.notify_all();
    });
  }
  std::unique_lock lock(latch->mutex);
  // Returns at once when no step was started. The steps run side by side, so a bound of 1000 ms
  // covers both together, not each in turn.
  latch->changed.wait_until(lock, deadline, [&] { return latch->open == 0; });
  // Judges the flush alone: if the overlay is the step that ran out of time, a finished flush is
  // still reported as flushed.
  if (!steps.flush_logs) {
  } else if (!latch->flushed) {
    log::warn(kTarget, "⚠️ Log flush timed out before installer start");
  } else if (!latch->flushed->ok()) {
    log::warn(kTarget, "⚠️ Failed to flush logs before installer start: {}",
              latch->flushed->error());
  } else {
    log::info(kTarget, "✅ Logs flushed before installer start");
  }
  // Released before release_shell, which may wait in turn; a late callback would otherwise block
  // on the mutex all that time.
  lock.unlock();
  if (release_shell) release_shell();
}

void end_process_after_install(int code) {
  // _Exit runs no destructors or atexit handlers, so log lines still buffered have to be written
  // out first.
  log::flush();
  std::_Exit(code);
}

// The callbacks keep a reference to app and shared ownership of the loop, so app has to outlive
// the returned value.
RunEventDeps shell_run_event_deps(shell::App& app, std::shared_ptr<platform::MainLoop> loop) {
  RunEventDeps deps;
  auto& s = deps.shutdown;
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.serve_main = [loop](std::chrono::nanoseconds max_wait) {
    auto until = std::chrono::steady_clock::now() + max_wait;
    while (std::chrono::steady_clock::now() < until) {
      // Sleeps 1 ms when iterate returns false, which keeps an idle wait from spinning. The time
      // is checked between iterations, so one long iteration can overrun max_wait.
      if (!loop->iterate()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // The log flush comes after clean-up and quit so that their messages are written too; nothing
  // runs after _Exit.
  s.end_process = [&app](int code) {
    app.cleanup_before_exit();
    app.quit_now(code);
    log::flush();
    std::_Exit(code);
  };
  s.disable_keepawake = [&app]() -> Status {
    auto state = app.try_state<keepawake_utils::KeepAwakeState>();
    if (!state) return {};
    return keepawake_utils::update_keepawake(*state, false, false, false, "app exit");
  };
  s.stop_emitter = [&app] {
    auto emitter = app.try_state<services::web_emitter::WebEmitter>();
    if (!emitter) return false;
    emitter->stop();
    return true;
  };
  // A missing window gives false rather than an error, and the caller logs only errors.
  deps.hide_main_window = [&app]() -> Result<bool> {
    auto* window = app.window("main");
    if (!window) return false;
    if (auto hidden = window->hide(); !hidden.ok()) return Err(hidden.error());
    return true;
  };
  return deps;
}

namespace {

// Only a capture that runs is stopped (with its repository's final save); otherwise the exit
// goes straight on.
boost::asio::awaitable<void> stop_capture_for_exit(
    std::shared_ptr<audio::CaptureController> controller, Done done) {
  // The controller is a by-value parameter, so the coroutine frame keeps it alive while the stop
  // is pending, even after the exit has given up waiting.
  auto stopped = co_await controller->stop_mixed_capture(false);
  done(stopped);
}

boost::asio::awaitable<void> terminate_overlay(
    std::shared_ptr<services::pelda_ipc::PeldaCoreHolder> holder, std::function<void(bool)> sent) {
  auto terminating = services::pelda_ipc::send_pelda_terminate(std::move(holder));
  sent(co_await std::move(terminating));
}

}  // namespace

std::function<void(shell::App&, shell::RunEvent&)> make_run_event_handler(
    shell::App& app, std::shared_ptr<platform::MainLoop> loop,
    std::shared_ptr<ApiBatchLogger> logger, std::shared_ptr<runtime::Runtime> runtime) {
  auto deps = shell_run_event_deps(app, std::move(loop));
  // A reference into deps, so the steps filled in below are part of what the returned handler
  // copies. Copies of deps share one exiting flag through its shared_ptr.
  auto& steps = deps.shutdown;
  steps.stop_capture = [&app, runtime](Done done) {
    auto controller = app.try_state<audio::CaptureController>();
    auto state = app.try_state<records::CaptureState>();
    // Answers inside the call when nothing is running, so the wait finds the result on its first
    // look and the exit loses no time.
    if (!controller || !state || !state->copy().is_running) return done({});
    runtime->spawn(stop_capture_for_exit(std::move(controller), std::move(done)));
  };
  steps.release_tape = [](std::function<void(bool)> closed) {
    audio::AudioTape::release_run_tape(std::move(closed));
  };
  steps.flush_logs = [logger, runtime](Done done) {
    logger->flush(runtime->executor(), std::move(done));
  };
  steps.terminate_overlay = [&app, runtime](std::function<void(bool)> sent) {
    auto holder = app.try_state<services::pelda_ipc::PeldaCoreHolder>();
    // Without a registered holder the step answers false at once instead of using up its limit.
    if (!holder) return sent(false);
    // The lock may be held elsewhere; the exit bounds the wait.
    runtime->spawn(terminate_overlay(std::move(holder), std::move(sent)));
  };
  deps.update_installing = [&app] {
    auto flag = app.try_state<app_updates::UpdateInstallFlag>();
    // Read when the close request arrives; a flag that was never registered counts as no update.
    return flag && flag->installing.load();
  };
  deps.show_quit_confirmation = [&app] { menu_actions::show_quit_confirmation(app); };
  return [deps](shell::App&, shell::RunEvent& event) { handle_run_event(deps, event); };
}

std::function<void()> make_pre_install_exit(shell::App& app, std::shared_ptr<ApiBatchLogger> logger,
                                            std::shared_ptr<runtime::Runtime> runtime) {
  // Builds its steps anew on each call and fills only three of them. The waits are bounded at
  // about 2 seconds in all: 1000 ms for the steps and 1 second for the shell's clean-up.
  return [&app, logger, runtime] {
    ShutdownSteps steps;
    steps.disable_keepawake = [&app]() -> Status {
      auto state = app.try_state<keepawake_utils::KeepAwakeState>();
      if (!state) return {};
      return keepawake_utils::update_keepawake(*state, false, false, false, "app exit");
    };
    steps.terminate_overlay = [&app, runtime](std::function<void(bool)> sent) {
      auto holder = app.try_state<services::pelda_ipc::PeldaCoreHolder>();
      if (!holder) return sent(false);
      runtime->spawn(terminate_overlay(std::move(holder), std::move(sent)));
    };
    steps.flush_logs = [logger, runtime](Done done) {
      logger->flush(runtime->executor(), std::move(done));
    };
    run_pre_install_exit(steps, std::chrono::milliseconds(1000), [&app] {
      // The shell's windows and tray belong to the main thread; wait for it a little.
      auto released = std::make_shared<std::promise<void>>();
      // The promise is shared with the queued task, which may run after the wait below has given
      // up and still has to find it alive.
      auto done = released->get_future();
      app.run_on_main([&app, released] {
        app.cleanup_before_exit();
        released->set_value();
      });
      // The result is ignored: if the main thread has not cleaned up within a second, the
      // installer path goes on without it.
      done.wait_for(std::chrono::seconds(1));
    });
  };
}

}  // namespace desktop::lib
