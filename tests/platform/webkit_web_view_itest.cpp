// The real back end under Xvfb: a loopback page server, a WebKit window per test with an
// ephemeral profile, and the page bridge end to end.
#include <cairo.h>
#include <glib.h>
#include <httplib.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "shell/app.h"
#include "shell/page_bridge.h"

namespace desktop::shell {
namespace {

using nlohmann::json;

// Runs after the shell's own script, as the components' scripts do: a report helper on top of
// the global interface, and a mark that shows it ran before the page.
constexpr const char* kTestScript = R"JS((function () {
  if (window.top !== window) return;
  var core = window.__KESTRUM__.core;
  window.__report = function (name, value) {
    return core.invoke('report', { name: name, value: value });
  };
  window.__order = ['user'];
})();)JS";

constexpr const char* kBridgePage = R"HTML(<!doctype html><html><body><script>
  window.__order.push('page');
  var bridge = window.__KESTRUM__, report = window.__report, got = [];
  report('order', window.__order);
  bridge.event.listen('ping', function (e) {
    got.push(e.payload);
    if (got.length === 3) report('events', got);
  }).then(function () { return report('listening', true); });
  bridge.core.invoke('echo', { a: [1, 'x'] }).then(function (v) { return report('echo', v); });
  bridge.core.invoke('fail', {}).catch(function (e) { return report('fail', e); });
</script></body></html>)HTML";

constexpr const char* kLoadedPage = R"HTML(<!doctype html><html>
<body style="margin:0;background:#ff0000;height:100vh"><script>
  requestAnimationFrame(function () { window.__report('loaded', location.pathname); });
</script></body></html>)HTML";

constexpr const char* kNavigatePage = R"HTML(<!doctype html><html><body><script>
  window.__report('loaded', true).then(function () {
    location.href = 'http://blocked.invalid/';
  });
</script></body></html>)HTML";

// A frame from another origin tries every way it has to reach the bridge, then tells the top.
constexpr const char* kFramePage = R"HTML(<!doctype html><html><body><script>
  var request = JSON.stringify({ id: 1, cmd: 'frame_cmd', args: {} });
  var tries = [];
  try { window.dispatchEvent(new CustomEvent('desktop-ipc:request', { detail: request })); tries.push('own'); } catch (e) {}
  try { window.top.dispatchEvent(new CustomEvent('desktop-ipc:request', { detail: request })); tries.push('top'); } catch (e) {}
  try { window.webkit.messageHandlers.desktop_bridge.postMessage(request); tries.push('handler'); } catch (e) {}
  try { window.__KESTRUM__.core.invoke('frame_cmd', {}); tries.push('ipc'); } catch (e) {}
  window.parent.postMessage(JSON.stringify(tries), '*');
</script></body></html>)HTML";

std::string frame_host_page(int port) {
  return R"HTML(<!doctype html><html><body><script>
  window.addEventListener('message', function (e) { window.__report('frame', e.data); });
</script><iframe src="http://localhost:)HTML" +
         std::to_string(port) + R"HTML(/frame"></iframe></body></html>)HTML";
}

class PageServer {
 public:
  PageServer() {
    server_.set_default_headers({{"Cache-Control", "no-store"}});
    // One request per connection: stop() then need not wait out idle keep-alive connections.
    server_.set_keep_alive_max_count(1);
    auto page = [](const char* html) {
      return [html](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html");
      };
    };
    server_.Get("/bridge", page(kBridgePage));
    server_.Get("/red", page(kLoadedPage));
    server_.Get("/navigate", page(kNavigatePage));
    server_.Get("/frame", page(kFramePage));
    server_.Get("/cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "kestrumToken=abc123; Path=/");
      res.set_content(kLoadedPage, "text/html");
    });
    server_.Get("/frame-host", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(frame_host_page(port_), "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket is bound and listening already: connections queue until the loop accepts.
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

platform::Platform& gtk_platform() {
  static platform::Platform platform = [] {
    auto made = platform::linux::make_platform();
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();
    }
    return std::move(made.value());
  }();
  return platform;
}

// Runs the main loop until `done` holds or a generous deadline passes.
bool wait_for(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A periodic wake-up so that the deadline is noticed while nothing else happens.
  guint tick = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

struct WebKitShell : ::testing::Test {
  PageServer server;
  App app{gtk_platform(), AppOptions{}};
  std::map<std::string, json> reports;
  std::vector<std::string> checked;
  std::vector<PageOrigin::Kind> origins;

  WebKitShell() {
    app.add_page_scripts({std::string(core_page_script()), kTestScript});
    app.set_access_check([this](std::string_view command, const Caller& caller) -> AccessDecision {
      checked.push_back(std::string(command));
      origins.push_back(caller.origin.kind);
      if (command == "frame_cmd") return Err(not_allowed_error(command));
      return std::vector<json>{};
    });
    app.set_command_handler([this](Invocation& call) {
      if (call.command == "echo") {
        call.responder->resolve(call.args.json);
      } else if (call.command == "fail") {
        call.responder->reject("the test command failed on purpose");
      } else if (call.command == "report") {
        reports[call.args.json["name"].get<std::string>()] = call.args.json["value"];
        call.responder->resolve(nullptr);
      } else {
        return false;
      }
      return true;
    });
  }
  ~WebKitShell() override {
    for (const auto& label : app.window_labels()) app.window(label)->destroy();
    wait_for([this] { return app.window_labels().empty(); });
  }

  Window& open(const std::string& url, WindowConfig config = {}) {
    config.label = "main";
    config.url = url;
    config.width = 400;
    config.height = 300;
    auto window = app.create_window(std::move(config));
    EXPECT_TRUE(window.ok());
    return **window;
  }
  bool reported(const std::string& name) {
    return wait_for([&] { return reports.count(name) > 0; });
  }
};

TEST_F(WebKitShell, InvokeAnswersEventsArriveInOrderAndUserScriptsRunFirst) {
  open(server.url("/bridge"));
  ASSERT_TRUE(reported("listening"));
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(app.emit_to("main", "ping", n).ok());
  ASSERT_TRUE(reported("events"));
  ASSERT_TRUE(reported("echo"));
  ASSERT_TRUE(reported("fail"));
  EXPECT_EQ(reports["echo"], (json{{"a", {1, "x"}}}));
  EXPECT_EQ(reports["fail"], "the test command failed on purpose");
  EXPECT_EQ(reports["events"], (json{1, 2, 3}));
  EXPECT_EQ(reports["order"], (json{"user", "page"}));
  for (auto kind : origins) EXPECT_EQ(kind, PageOrigin::Kind::Remote);
}

TEST_F(WebKitShell, ACrossOriginFrameCannotInvoke) {
  open(server.url("/frame-host"));
  ASSERT_TRUE(reported("frame"));
  EXPECT_EQ(std::count(checked.begin(), checked.end(), "frame_cmd"), 0);
  // The frame could dispatch in its own document only; nothing listens there.
  EXPECT_EQ(json::parse(reports["frame"].get<std::string>()), (json{"own"}));
}

TEST_F(WebKitShell, ThePolicyHookRefusesANavigationToABlockedHost) {
  std::vector<std::string> asked, started;
  WindowConfig config;
  config.on_navigation = [&](Window&, const std::string& url) {
    asked.push_back(url);
    return url.find("blocked.invalid") == std::string::npos;
  };
  config.on_page_load = [&](Window&, const std::string& url, PageLoad event) {
    if (event == PageLoad::Started) started.push_back(url);
  };
  auto& window = open(server.url("/navigate"), config);
  ASSERT_TRUE(reported("loaded"));
  ASSERT_TRUE(wait_for([&] { return asked.size() >= 2; }));
  EXPECT_EQ(asked.back(), "http://blocked.invalid/");
  EXPECT_EQ(window.url(), server.url("/navigate"));
  EXPECT_EQ(started, std::vector<std::string>{server.url("/navigate")});
}

TEST_F(WebKitShell, ACookieThePageGotIsReadNatively) {
  open(server.url("/cookie"));
  ASSERT_TRUE(reported("loaded"));
  std::optional<Result<std::vector<Cookie>>> for_url, whole_store;
  app.cookies_for_url("main", server.url("/"), [&](auto result) { for_url = std::move(result); });
  app.cookies_for_url("main", "", [&](auto result) { whole_store = std::move(result); });
  ASSERT_TRUE(wait_for([&] { return for_url && whole_store; }));
  for (auto* result : {&*for_url, &*whole_store}) {
    ASSERT_TRUE(result->ok()) << result->error();
    ASSERT_EQ(result->value().size(), 1u);
    EXPECT_EQ(result->value()[0].name, "kestrumToken");
    EXPECT_EQ(result->value()[0].value, "abc123");
    EXPECT_EQ(result->value()[0].domain, "127.0.0.1");
  }
  std::optional<Result<std::vector<Cookie>>> missing;
  app.cookies_for_url("nowhere", "", [&](auto result) { missing = std::move(result); });
  ASSERT_TRUE(wait_for([&] { return missing.has_value(); }));
  EXPECT_FALSE(missing->ok());
}

TEST_F(WebKitShell, ASnapshotIsWrittenAsAPngThatShowsThePage) {
  auto& window = open(server.url("/red"));
  ASSERT_TRUE(reported("loaded"));
  auto file = std::filesystem::temp_directory_path() /
              ("shell-snapshot-" + std::to_string(::getpid()) + ".png");
  std::optional<Status> written;
  window.snapshot_png(file, [&](Status status) { written = std::move(status); });
  ASSERT_TRUE(wait_for([&] { return written.has_value(); }));
  ASSERT_TRUE(written->ok()) << written->error();

  cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  cairo_surface_flush(image);
  auto* row =
      cairo_image_surface_get_data(image) + (height / 2) * cairo_image_surface_get_stride(image);
  std::uint32_t pixel = reinterpret_cast<std::uint32_t*>(row)[width / 2];
  EXPECT_EQ(pixel & 0xffffffu, 0xff0000u) << std::hex << pixel;  // the page's red
  cairo_surface_destroy(image);
  std::filesystem::remove(file);
}

TEST_F(WebKitShell, PagesOfTheLocalSchemeAreLocalCallers) {
  App local{gtk_platform(), AppOptions{}};
  std::optional<PageOrigin> origin;
  local.add_page_scripts({std::string(core_page_script()), kTestScript});
  local.set_access_check([&](std::string_view, const Caller& caller) -> AccessDecision {
    origin = caller.origin;
    return std::vector<json>{};
  });
  local.set_command_handler([](Invocation& call) {
    call.responder->resolve(nullptr);
    return true;
  });
  ASSERT_TRUE(local
                  .register_uri_scheme(
                      "app",
                      [](const std::string&) {
                        return platform::UriSchemeResponse{
                            200, "text/html", "<script>window.__report('x', 1)</script>", {}};
                      })
                  .ok());
  WindowConfig config;
  config.label = "local";
  config.url = "app://localhost/index.html";
  ASSERT_TRUE(local.create_window(config).ok());
  ASSERT_TRUE(wait_for([&] { return origin.has_value(); }));
  EXPECT_EQ(origin->kind, PageOrigin::Kind::Local);
  EXPECT_EQ(origin->url, "app://localhost/index.html");
  local.window("local")->destroy();
  wait_for([&] { return local.window_labels().empty(); });
}

TEST(SingleInstance, ASecondLaunchForwardsItsArgumentsAndEndsWithZero) {
  auto& platform = gtk_platform();
  std::string id = "org.desktop.ShellTest.p" + std::to_string(::getpid());
  App app{platform, AppOptions{id, {"first"}, "/"}};
  std::optional<std::vector<std::string>> forwarded;
  std::string forwarded_cwd;
  std::atomic<int> child_rc{-1};
  bool child_done = false;
  auto maybe_exit = [&] {
    if (child_done && forwarded) app.exit(0);
  };
  app.add_single_instance([&](std::vector<std::string> args, std::string cwd) {
    forwarded = std::move(args);
    forwarded_cwd = std::move(cwd);
    maybe_exit();
  });
  std::thread child;
  app.set_setup([&](App& a) -> Status {
    child = std::thread([&, &a = a] {
      std::string command =
          std::string(DESKTOP_BINARY_DIR) + "/second_launch " + id + " kestrum://open 'two words'";
      child_rc = std::system(command.c_str());
      a.run_on_main([&] {
        child_done = true;
        if (child_rc != 0) a.exit(1);
        maybe_exit();
      });
    });
    return {};
  });
  auto result = app.run({});
  child.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(child_rc, 0);
  EXPECT_EQ(*result, 0);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(*forwarded, (std::vector<std::string>{"second_launch", "kestrum://open", "two words"}));
  EXPECT_EQ(forwarded_cwd, std::filesystem::current_path().string());
  app.cleanup_before_exit();
}

}  // namespace
}  // namespace desktop::shell
