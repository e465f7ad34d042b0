// The page window with the automation plug-in: its server on a port of its own, and the program's
// dispatcher behind the pages' commands other than "report", which names the page that loaded.
// Needs a display (run under scripts/services).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "fakes/page_window.h"
#include "lib/dispatcher.h"
#include "plugins/webdriver/plugin.h"
#include "runtime/runtime.h"

namespace desktop::fakes {

struct AutomationWindow : PageWindow {
  std::shared_ptr<runtime::Runtime> runtime;
  int port = 0;
  // Set before start(): the plug-in's clock.
  std::shared_ptr<runtime::Clock> plugin_clock = std::make_shared<runtime::SystemClock>();

  AutomationWindow() { report_key = "page"; }
  ~AutomationWindow() { stop(); }

  // Serves the pages and starts the shell with the plug-in; what failed, empty when listening.
  std::string start() {
    using namespace std::chrono_literals;
    runtime = std::make_shared<runtime::Runtime>(
        runtime::RuntimeOptions{.name = "bridge-test", .threads = 2});
    lib::DispatcherContext context{
        [rt = runtime](boost::asio::awaitable<void> task) { rt->spawn(std::move(task)); },
        "1.0.0",
        {}};
    PageWindow::start(lib::make_invoke_handler(context), lib::dispatches);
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
    if (app && runtime) runtime->shutdown(500ms);
    close();
  }
};

}  // namespace desktop::fakes
