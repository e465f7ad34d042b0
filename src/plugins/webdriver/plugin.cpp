/*
 * Ties the automation server to the shell. init builds a component that carries the wrapped page
 * script and a set-up step; that step creates the pending table, gives it to both the app and the
 * server, and spawns the server on the runtime. Routes reach the windows through AppWindowAccess,
 * which posts its work to the main thread.
 */
#include "plugins/webdriver/plugin.h"

#include "plugins/webdriver/page_bridge_js.h"
#include "plugins/webdriver/server.h"
#include "plugins/webdriver/state.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace desktop::plugins::webdriver {
namespace {

constexpr std::string_view kTarget = "desktop_lib::plugins::webdriver::plugin";

class AppWindowAccess final : public WindowAccess {
 public:
  explicit AppWindowAccess(shell::RunningApp& app) : app_(app) {}

  void eval_in_window(const std::string& label, std::string script,
                      std::function<void(HandOver)> done) override {
    // The task owns the label, script and callback because it may run after this call returns; the
    // app is held by reference and must outlive it. Each path calls done once.
    app_.run_on_main([&app = app_, label, script = std::move(script), done = std::move(done)] {
      auto* window = app.window(label);
      if (!window) return done(HandOver{HandOver::Kind::no_window, {}});
      auto evaluated = window->eval(script);
      if (!evaluated) return done(HandOver{HandOver::Kind::refused, evaluated.error()});
      done(HandOver{});
    });
  }

  Status with_native_webview(const std::string& label,
                             std::function<void(platform::WebView*)> step) override {
    app_.run_on_main([&app = app_, label, step = std::move(step)] {
      auto* window = app.window(label);
      // The step runs even when the window is missing, so it has to handle a null pointer.
      step(window ? &window->web_view() : nullptr);
    });
    return {};
  }

 private:
  shell::RunningApp& app_;
};

}  // namespace

bool automation_enabled(std::string_view environment, std::string_view deployment) {
  if (deployment == "production") return false;
  return environment == "dev" || environment == "staging" || environment == "local";
}

std::string_view page_bridge_script() {
  return kPageBridgeSource;
}

std::shared_ptr<WindowAccess> app_window_access(shell::RunningApp& app) {
  return std::make_shared<AppWindowAccess>(app);
}

shell::Component init(PluginOptions options) {
  if (options.page_script.empty()) options.page_script = page_bridge_script();
  shell::Component component;
  component.name = "webdriver";
  // A scope of its own, so that the script's names stay out of the page's.
  component.page_scripts.push_back("(function () {\n" + options.page_script + "\n})();");
  // Comes last because the move empties options, whose page_script is read just above.
  component.setup = [options = std::move(options)](shell::App& app) {
    return webdriver_setup(app, options);
  };
  return component;
}

Status webdriver_setup(shell::App& app, const PluginOptions& options) {
  log::info(kTarget, "Plugin setup - starting HTTP server");
  auto pending = std::make_shared<WebdriverState>();
  // With separate tables a callback could not find the sender a route had filed.
  app.manage(pending);
  ServerOptions server;
  server.port = options.port;
  server.clock = options.clock;
  // The runtime defaults to null but is dereferenced here, so the caller must set it.
  server.executor = options.runtime->executor();
  server.on_listening = options.on_listening;
  options.runtime->spawn(run_webdriver_server(app_window_access(app), pending, std::move(server)));
  return {};
}

}  // namespace desktop::plugins::webdriver
