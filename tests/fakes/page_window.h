// Test pages in a real WebKit window under Xvfb: a loopback page server, a shell App on the GTK
// back end with the shell's page script and every command allowed, and a "report" command
// through which each page says what it saw. The opener records instead of starting a browser.
// Needs a display (run under scripts/services).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/glib_loop.h"
#include "fakes/gtk_toolkit.h"
#include "platform/fake/fake_platform.h"
#include "shell/app.h"
#include "shell/page_bridge.h"

namespace desktop::fakes {

// Pages on 127.0.0.1; routes go on `server` before start().
class PageServer {
 public:
  httplib::Server server;

  PageServer() = default;
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer() { stop(); }

  void start() {
    server.set_default_headers({{"Cache-Control", "no-store"}});
    // One request per connection: stop() then need not wait out idle keep-alive connections.
    server.set_keep_alive_max_count(1);
    port_ = server.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections queue until the loop accepts.
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    server.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The development server's origin, which the program's access policy admits.
  std::string localhost_url(const std::string& path) const {
    return "http://localhost:" + std::to_string(port_) + path;
  }

 private:
  int port_ = 0;
  std::thread thread_;
};

struct PageWindow {
  PageServer pages;
  std::shared_ptr<platform::fake::FakeOpener> opener =
      std::make_shared<platform::fake::FakeOpener>();
  std::unique_ptr<shell::App> app;
  // Each report's `report_key` member, in order; main thread only.
  std::vector<std::string> reports;
  std::string report_key = "name";

  PageWindow() = default;
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  ~PageWindow() { close(); }

  // Serves the pages and makes the App; commands other than "report" go to `others`.
  void start(shell::CommandHandler others = {}, shell::ReadsText reads_text = nullptr) {
    pages.start();
    auto platform = gtk_platform();
    platform.opener = opener;
    app = std::make_unique<shell::App>(std::move(platform), shell::AppOptions{});
    app->add_page_scripts({std::string(shell::core_page_script())});
    app->set_access_check([](std::string_view, const shell::Caller&) -> shell::AccessDecision {
      return std::vector<nlohmann::json>{};
    });
    app->set_command_handler(
        [this, others = std::move(others)](shell::Invocation& call) {
          if (call.command != "report") return others ? others(call) : false;
          reports.push_back(call.args.json[report_key].get<std::string>());
          call.responder->resolve(nullptr);
          return true;
        },
        std::move(reads_text));
  }
  // Ends the windows, then the App and the page server.
  void close() {
    if (app) {
      for (const auto& label : app->window_labels()) app->window(label)->destroy();
      run_loop_until([this] { return app->window_labels().empty(); });
      app.reset();
    }
    pages.stop();
  }

  std::string url(const std::string& path) const { return pages.url(path); }
  // Waits for a report of `name`.
  bool reported(const std::string& name) {
    return run_loop_until(
        [&] { return std::find(reports.begin(), reports.end(), name) != reports.end(); });
  }
  // Opens the main window on `path` and waits for the first page to report.
  bool open_main(const std::string& path) {
    shell::WindowConfig config;
    config.label = "main";
    config.url = url(path);
    config.width = 400;
    config.height = 300;
    if (!app->create_window(std::move(config)).ok()) return false;
    return run_loop_until([&] { return !reports.empty(); });
  }
};

}  // namespace desktop::fakes
