// Start-up to first load: from creating the application and its window to the end of the first
// load of an empty page, with a fresh ephemeral profile (and so a fresh web process) each time.
// Needs a display: run it under scripts/services.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/linux/linux_platform.h"
#include "shell/app.h"

namespace {

using desktop::shell::App;
using desktop::shell::PageLoad;
using desktop::shell::Window;
using desktop::shell::WindowConfig;

desktop::platform::Platform* platform() {
  static auto made = desktop::platform::linux::make_platform();
  return made ? &made.value() : nullptr;
}

void StartupToFirstLoad(benchmark::State& state) {
  if (!platform()) {
    state.SkipWithError("no display");
    return;
  }
  for (auto _ : state) {
    App app{*platform(), {}};
    WindowConfig config;
    config.label = "main";
    config.url = "about:blank";
    config.on_page_load = [&app](Window&, const std::string&, PageLoad event) {
      if (event == PageLoad::Finished) app.exit(0);
    };
    app.set_setup([&config](App& a) -> desktop::Status {
      auto window = a.create_window(config);
      if (!window) return desktop::Err(window.error());
      return {};
    });
    auto code = app.run({});
    if (!code) state.SkipWithError(code.error().c_str());
    state.PauseTiming();
    app.window("main")->destroy();
    while (!app.window_labels().empty()) platform()->loop->iterate();
    state.ResumeTiming();
  }
}
BENCHMARK(StartupToFirstLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
