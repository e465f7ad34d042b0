// A real main window under Xvfb with the automation plug-in: local pages served on loopback, the
// shell's page script, the plug-in's server on a port of its own, and a "report" command through
// which each test page says it has loaded. Needs a display (run under scripts/services).
#pragma once

#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/glib_loop.h"
#include "fakes/gtk_toolkit.h"
#include "lib/dispatcher.h"
#include "plugins/webdriver/plugin.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "shell/page_bridge.h"

namespace desktop::fakes {

struct AutomationWindow {
  httplib::Server pages;  // the caller adds its routes before start()
  int page_port = 0;
  std::thread page_thread;
  std::unique_ptr<shell::App> app;
  std::vector<std::string> loads;  // main thread only
  std::shared_ptr<runtime::Runtime> runtime;
  int port = 0;
  // Set before start(): the plug-in's clock, and the member of the report that names the page.
  std::shared_ptr<runtime::Clock> plugin_clock = std::make_shared<runtime::SystemClock>();
  std::string report_key = "page";

  // Serves the pages and starts the shell with the plug-in; what failed, empty when listening.
  std::string start() {
    using namespace std::chrono_literals;
    pages.set_default_headers({{"Cache-Control", "no-store"}});
    pages.set_keep_alive_max_count(1);
    page_port = pages.bind_to_any_port("127.0.0.1");
    page_thread = std::thread([this] { pages.listen_after_bind(); });

    app = std::make_unique<shell::App>(gtk_platform(), shell::AppOptions{});
    runtime = std::make_shared<runtime::Runtime>(
        runtime::RuntimeOptions{.name = "bridge-test", .threads = 2});
    app->add_page_scripts({std::string(shell::core_page_script())});
    app->set_access_check([](std::string_view, const shell::Caller&) -> shell::AccessDecision {
      return std::vector<nlohmann::json>{};
    });
    lib::DispatcherContext context{
        [rt = runtime](boost::asio::awaitable<void> task) { rt->spawn(std::move(task)); },
        "1.0.0",
        {}};
    auto dispatch = lib::make_invoke_handler(context);
    app->set_command_handler(
        [this, dispatch](shell::Invocation& call) {
          if (call.command != "report") return dispatch(call);
          loads.push_back(call.args.json[report_key].get<std::string>());
          call.responder->resolve(nullptr);
          return true;
        },
        lib::dispatches);
    std::promise<std::uint16_t> listening;
    auto bound = listening.get_future();
    plugins::webdriver::PluginOptions options{.runtime = runtime, .clock = plugin_clock};
    options.on_listening = [&listening](std::uint16_t p) { listening.set_value(p); };
    auto component = plugins::webdriver::init(std::move(options));
    auto setup = component.setup;
    app->add_component(std::move(component));
    if (auto set_up = setup(*app); !set_up) return "plug-in setup: " + set_up.error();
    if (bound.wait_for(30s) != std::future_status::ready) return "the server never listened";
    port = bound.get();
    return {};
  }
  void stop() {
    using namespace std::chrono_literals;
    if (!app) return;
    runtime->shutdown(500ms);
    for (const auto& label : app->window_labels()) app->window(label)->destroy();
    run_loop_until([this] { return app->window_labels().empty(); });
    app.reset();
    pages.stop();
    page_thread.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(page_port) + path;
  }
  // Opens the main window on `path` and waits for the first page to report.
  bool open_main(const std::string& path) {
    shell::WindowConfig config;
    config.label = "main";
    config.url = url(path);
    config.width = 400;
    config.height = 300;
    if (!app->create_window(std::move(config)).ok()) return false;
    return run_loop_until([&] { return !loads.empty(); });
  }
};

}  // namespace desktop::fakes
