// A real shell on the Linux platform that the user quits while a capture runs: the main window
// is closed, the quit confirmation answers "Quit", and the exit runs with recording stand-ins for
// the services. Every step and every exit warning goes to standard output as it happens, one
// "MILLISECONDS NAME" line each (steady clock, comparable across processes), so that a test can
// check the order and the time limits through the real main loop and a real process end.
//
// The capture stop finishes on another thread after 300 ms, the log flush finishes on the main
// thread, and the overlay terminate never finishes: its lock is held for good.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/run_events.h"
#include "platform/linux/linux_platform.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace {

using namespace desktop;

void record(std::string_view name) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  std::fprintf(stdout, "%lld %.*s\n", static_cast<long long>(now.count()),
               static_cast<int>(name.size()), name.data());
}

class WarningsToStdout : public log::Sink {
 public:
  void write(const log::Record& record_in) override {
    if (record_in.level <= log::Level::Warn) record("warn " + std::string(record_in.message));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  log::add_sink(std::make_shared<WarningsToStdout>());
  auto made = platform::linux::make_platform();
  if (!made) {
    std::fprintf(stderr, "quit_order: %s\n", made.error().c_str());
    return 1;
  }
  auto loop = made.value().loop;
  shell::App app(std::move(made.value()),
                 shell::AppOptions{"org.desktop.QuitOrder.p" + std::to_string(::getpid()),
                                   std::vector<std::string>(argv, argv + argc),
                                   std::filesystem::current_path().string()});

  auto deps = lib::shell_run_event_deps(app, loop);
  auto& steps = deps.shutdown;
  steps.stop_capture = [](lib::Done done) {
    record("capture stop started");
    std::thread([done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      record("capture stop finished");
      done({});
    }).detach();
  };
  steps.disable_keepawake = [real = steps.disable_keepawake] {
    record("keep-awake off");
    return real();
  };
  steps.stop_emitter = [real = steps.stop_emitter] {
    record("emitter stop");
    return real();
  };
  // The upload answers through the main thread, as one that needs the session token would.
  steps.flush_logs = [&app](lib::Done done) {
    record("log flush started");
    app.run_on_main([done] {
      record("log flush finished");
      done({});
    });
  };
  steps.terminate_overlay = [](std::function<void(bool)>) { record("overlay terminate started"); };
  steps.end_process = [real = steps.end_process](int code) {
    record("process end");
    real(code);
  };
  deps.update_installing = [] { return false; };
  // The user chooses "Quit".
  deps.show_quit_confirmation = [&app] {
    record("quit confirmation");
    app.exit(0);
  };

  app.set_setup([&app](shell::App&) -> Status {
    shell::WindowConfig config;
    config.label = "main";
    config.url = "about:blank";
    config.width = 400;
    config.height = 300;
    auto closing = std::make_shared<bool>(false);
    config.on_page_load = [&app, closing](shell::Window&, const std::string&,
                                          shell::PageLoad event) {
      if (event != shell::PageLoad::Finished || *closing) return;
      *closing = true;
      record("page loaded");
      // Outside the web view's signal, as the close button's request would arrive.
      app.run_on_main([&app] {
        record("close requested");
        if (auto* window = app.window("main")) window->close();
      });
    };
    auto window = app.create_window(std::move(config));
    if (!window) return Err(window.error());
    return {};
  });

  auto result =
      app.run([deps](shell::App&, shell::RunEvent& event) { lib::handle_run_event(deps, event); });
  // The exit ends the process inside the handler; reaching here means it did not.
  record(result ? "loop returned" : "start-up failed: " + result.error());
  return 3;
}
