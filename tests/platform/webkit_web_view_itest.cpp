// The real back end under Xvfb: a loopback page server, a WebKit window per test with an
// ephemeral profile, and the page bridge end to end.
#include <cairo.h>
#include <glib.h>
#include <signal.h>
#include <httplib.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "context/access_check.h"
#include "context/component_commands.h"
#include "context/embedded_assets.h"
#include "context/generate_context.h"
#include "context/page_scripts.h"
#include "fakes/child_processes.h"
#include "fakes/glib_loop.h"
#include "fakes/peak_memory.h"
#include "lib/component_handler.h"
#include "lib/dispatcher.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/linux_platform.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "shell/page_bridge.h"
#include "fakes/gtk_toolkit.h"
#include "fakes/page_window.h"
#include "fakes/test_paths.h"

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

// A call whose arguments the native side cannot read as JSON (a lone surrogate).
constexpr const char* kHostilePage = R"HTML(<!doctype html><html><body><script>
  window.__KESTRUM__.core.invoke('echo', { text: 'a\ud800b' }).then(
      function (v) { window.__report('surrogate', { ok: v }); },
      function (e) { window.__report('surrogate', { error: e }); });
</script></body></html>)HTML";

// The request text itself holds a raw lone surrogate, which no JSON text can carry.
constexpr const char* kRawSurrogatePage = R"HTML(<!doctype html><html><body><script>
  window.addEventListener('desktop-ipc:response', function (e) {
    var r = JSON.parse(e.detail);
    if (r.id === 'raw') window.__report('raw', r);
  });
  window.dispatchEvent(new CustomEvent('desktop-ipc:request',
      { detail: '{"id":"raw","cmd":"echo","args":{"t":"a\ud800b"}}' }));
</script></body></html>)HTML";

// Calls that stay unanswered up to the cap and past it, and one more while it is full; the page
// reports once the test has answered the unanswered ones (a report is a call too).
constexpr const char* kCapPage = R"HTML(<!doctype html><html><body><script>
  var invoke = window.__KESTRUM__.core.invoke, n = Number(location.hash.slice(1));
  var all = [], refused = [], whileFull = null;
  function settle(p) {
    return p.then(function (v) { return { ok: v }; }, function (e) { return { error: e }; });
  }
  for (var i = 0; i < n; ++i)
    all.push(invoke('hang', {}).catch(function (e) { refused.push(e); }));
  // After all of them, so still while the unanswered ones fill the cap.
  // The test answers the unanswered ones only once this one is settled (told by a plain fetch).
  whileFull = settle(invoke('echo', 1)).then(function (w) { fetch('/cap-seen'); return w; });
  Promise.all(all).then(function () { return whileFull; }).then(function (w) {
    return window.__report('refused', { refused: refused, whileFull: w });
  }).then(function () {
    return invoke('echo', 2);
  }).then(function (v) { window.__report('again', v); });
</script></body></html>)HTML";

// A frame of a host the window's guard does not admit, then a navigation of the top document.
std::string frame_guard_page(int port) {
  return R"HTML(<!doctype html><html><body><iframe src="http://localhost:)HTML" +
         std::to_string(port) + R"HTML(/frame"></iframe><script>
  window.addEventListener('load', function () {
    window.__report('loaded', true).then(function () {
      location.href = 'http://localhost:)HTML" +
         std::to_string(port) + R"HTML(/red';
    });
  });
</script></body></html>)HTML";
}

std::string frame_host_page(int port) {
  return R"HTML(<!doctype html><html><body><script>
  window.addEventListener('message', function (e) { window.__report('frame', e.data); });
</script><iframe src="http://localhost:)HTML" +
         std::to_string(port) + R"HTML(/frame"></iframe></body></html>)HTML";
}

// Every component interface of the page scripts exists, cannot be changed, and reaches its
// command; then the shell's window queries answer.
constexpr const char* kInterfacesPage = R"HTML(<!doctype html><html><body><script>
  var g = window.__KESTRUM__;
  var names = ['deepLink', 'dialog', 'log', 'opener', 'os', 'shell', 'store', 'updater'];
  var present = names.filter(function (n) { return typeof g[n] === 'object' && g[n] !== null; });
  try { g.extra = 1; } catch (e) {}
  try { g.log = null; } catch (e) {}
  var calls = [
    g.deepLink.getCurrent(), g.dialog.message('m', 't'), g.log.info('hello'),
    g.opener.openUrl('https://example.com/'), g.os.hostname(), g.shell.open('https://example.com/'),
    new g.shell.Command('open', ['https://example.com/']).execute(), g.store.load('s.json'),
    g.updater.check(),
  ];
  Promise.allSettled(calls).then(function (settled) {
    window.__report('interfaces', {
      present: present, frozen: Object.isFrozen(g) && g.extra === undefined && g.log !== null,
      platform: g.os.platform(), settled: settled.map(function (s) { return s.status; }),
    });
  });
</script></body></html>)HTML";

// The program's page: shell open and execute through the opener, a forged log line, the window
// queries, and the commands that answer their component's own errors.
constexpr const char* kProgramPage = R"HTML(<!doctype html><html><body><script>
  var g = window.__KESTRUM__;
  function settle(p) {
    return p.then(function (v) { return { ok: v }; }, function (e) { return { error: e }; });
  }
  function query(name, args) { return settle(g.core.invoke('plugin:window|' + name, args)); }
  function openMore(tag) {
    return Promise.all([settle(g.shell.open('https://example.com/' + tag + '1')),
                        settle(g.shell.open('https://example.com/' + tag + '2'))]);
  }
  window.__more = function (tag) {
    openMore(tag).then(function (r) { window.__report(tag, r); });
  };
  Promise.all([
    settle(g.shell.open('https://example.com/open')),
    settle(new g.shell.Command('open', ['https://example.com/execute']).execute()),
    settle(g.shell.open('file:///etc/passwd')),
    settle(new g.shell.Command('sh', ['-c', 'id']).execute()),
    settle(g.log.info('forged\n[2026-01-01][00:00:00][desktop_lib][ERROR] taken over')),
    query('inner_size'), query('scale_factor'), query('is_maximized'), query('is_decorated'),
    query('theme'), query('available_monitors'), query('set_badge_label', { value: 'x' }),
    settle(g.core.invoke('plugin:path|resolve_directory', { directory: 1 })),
    settle(g.core.invoke('plugin:app|register_listener', { event: 'x', handler: 1 })),
  ]).then(function (r) { window.__report('program', r); });
</script></body></html>)HTML";

// Batches of asynchronous calls, reported as they are sent and when all have settled;
// each load numbers itself so answers for an earlier document stand out.
constexpr const char* kStressPage = R"HTML(<!doctype html><html><body><script>
  var params = new URLSearchParams(location.search);
  var batches = Number(params.get('batches')), calls = Number(params.get('calls'));
  var load = Number(sessionStorage.getItem('load') || 0) + 1;
  sessionStorage.setItem('load', load);
  var invoke = window.__KESTRUM__.core.invoke, all = [];
  // Told ahead of the calls, in the same turn: told after them, the report is a call beyond the
  // cap whenever the answers fall behind, and is refused.
  window.__report('sent', load);
  for (var b = 0; b < batches; ++b)
    for (var i = 0; i < calls; ++i) all.push(invoke('get_version'));
  Promise.allSettled(all).then(function (settled) {
    var ok = settled.filter(function (s) { return s.status === 'fulfilled'; }).length;
    var capped = settled.filter(function (s) {
      return s.status === 'rejected' && /calls of this page are unanswered/.test(s.reason);
    }).length;
    window.__report('settled', { load: load, ok: ok, capped: capped });
  });
</script></body></html>)HTML";

// 150 cookies of 3.9 KB, then one cookie written over and over in slices, while a bridge call
// every 100 ms notes how long its answer took.
constexpr const char* kStormPage = R"HTML(<!doctype html><html><body><script>
  var params = new URLSearchParams(location.search);
  var writes = Number(params.get('writes')), big = 'x'.repeat(3900);
  for (var i = 0; i < 150; ++i) document.cookie = 'big' + i + '=' + big + '; path=/';
  var invoke = window.__KESTRUM__.core.invoke, slowest = 0, calls = 0, done = false;
  function ping() {
    var sent = Date.now();
    invoke('echo', 1).then(function () {
      slowest = Math.max(slowest, Date.now() - sent);
      ++calls;
      if (!done) setTimeout(ping, 100);
    });
  }
  window.__report('filled', true).then(function () {
    ping();
    var written = 0;
    (function slice() {
      for (var end = Math.min(written + 200, writes); written < end; ++written)
        document.cookie = 'storm=' + written + '; path=/';
      if (written < writes) return setTimeout(slice, 0);
      // A last call after the storm, answered once the store's reads have caught up.
      setTimeout(function () {
        done = true;
        var sent = Date.now();
        invoke('echo', 1).then(function () {
          slowest = Math.max(slowest, Date.now() - sent);
          window.__report('storm', { slowest: slowest, calls: calls + 1 });
        });
      }, 500);
    })();
  });
</script></body></html>)HTML";

// The test pages on loopback.
class PageServer : public fakes::PageServer {
 public:
  PageServer() {
    auto page = [](const char* html) {
      return [html](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html");
      };
    };
    server.Get("/bridge", page(kBridgePage));
    server.Get("/red", page(kLoadedPage));
    server.Get("/navigate", page(kNavigatePage));
    server.Get("/frame", [this](const httplib::Request&, httplib::Response& res) {
      ++frame_requests;
      res.set_content(kFramePage, "text/html");
    });
    server.Get("/raw-surrogate", page(kRawSurrogatePage));
    server.Get("/cap", page(kCapPage));
    server.Get("/cap-seen", [this](const httplib::Request&, httplib::Response& res) {
      ++cap_seen;
      res.set_content("", "text/plain");
    });
    server.Get("/frame-guard", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(frame_guard_page(port()), "text/html");
    });
    server.Get("/hostile", page(kHostilePage));
    server.Get("/interfaces", page(kInterfacesPage));
    server.Get("/program", page(kProgramPage));
    server.Get("/stress", page(kStressPage));
    server.Get("/cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "kestrumToken=abc123; Path=/");
      res.set_content(kLoadedPage, "text/html");
    });
    // The service ends the session, or hands out a new token.
    server.Get("/signout", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "kestrumToken=; Max-Age=0; Path=/");
      res.set_content("", "text/plain");
    });
    server.Get("/rotate", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "kestrumToken=rotated; Path=/");
      res.set_content("", "text/plain");
    });
    server.Get("/storm", page(kStormPage));
    server.Get("/frame-host", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(frame_host_page(port()), "text/html");
    });
    start();
  }
  // Stopped before the counters its routes touch are gone.
  ~PageServer() { stop(); }
  std::atomic<int> frame_requests{0};
  std::atomic<int> cap_seen{0};
};

using fakes::gtk_platform;

bool wait_for(const std::function<bool()>& done) {
  return fakes::run_loop_until(done);
}

struct WebKitShell : ::testing::Test {
  PageServer server;
  App app{gtk_platform(), AppOptions{}};
  std::map<std::string, json> reports;
  std::vector<std::string> checked;
  std::vector<PageOrigin::Kind> origins;
  std::vector<std::string> components;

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
      } else if (call.command.starts_with("plugin:")) {
        components.push_back(call.command);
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

TEST_F(WebKitShell, ACallWhoseArgumentsCannotBeReadIsAnsweredWithAnError) {
  open(server.url("/hostile"));
  ASSERT_TRUE(reported("surrogate"));
  ASSERT_TRUE(reports["surrogate"].contains("error")) << reports["surrogate"];
  EXPECT_TRUE(
      reports["surrogate"]["error"].get<std::string>().starts_with("invalid bridge request: "));
}

TEST_F(WebKitShell, ARequestTextWithALoneSurrogateIsAnsweredWithAnErrorForItsId) {
  open(server.url("/raw-surrogate"));
  ASSERT_TRUE(reported("raw"));
  EXPECT_EQ(reports["raw"]["ok"], false) << reports["raw"];
  EXPECT_EQ(reports["raw"]["error"],
            "invalid bridge request: the request text holds a lone surrogate");
}

// Beyond the cap of unanswered calls a page's calls are refused at once with a clear error;
// once answers come, calls pass again.
TEST_F(WebKitShell, CallsBeyondTheCapInFlightAreRefusedAtOnce) {
  std::vector<std::shared_ptr<Responder>> hung;
  app.set_command_handler([this, &hung](Invocation& call) {
    if (call.command == "hang") {
      hung.push_back(call.responder);
    } else if (call.command == "echo") {
      call.responder->resolve(call.args.json);
    } else if (call.command == "report") {
      reports[call.args.json["name"].get<std::string>()] = call.args.json["value"];
      call.responder->resolve(nullptr);
    } else {
      return false;
    }
    return true;
  });
  open(server.url("/cap#" + std::to_string(kMaxCallsInFlight + 5)));
  ASSERT_TRUE(wait_for([&] { return hung.size() == kMaxCallsInFlight && server.cap_seen > 0; }));
  for (auto& responder : hung) responder->resolve(nullptr);
  ASSERT_TRUE(reported("refused"));
  EXPECT_EQ(hung.size(), kMaxCallsInFlight);
  const std::string cap_error = "invalid bridge request: more than " +
                                std::to_string(kMaxCallsInFlight) +
                                " calls of this page are unanswered";
  EXPECT_EQ(reports["refused"]["refused"], json(std::vector<std::string>(5, cap_error)));
  EXPECT_EQ(reports["refused"]["whileFull"], (json{{"error", cap_error}}));
  ASSERT_TRUE(reported("again"));
  EXPECT_EQ(reports["again"], 2);
}

// The guard decides only what the user started in the top document: a frame of a host it does
// not admit is not loaded, and neither is the top document's own scripted move there; the guard
// is never asked about either (so nothing opens for them).
TEST_F(WebKitShell, AFrameOrAScriptToAHostTheGuardDoesNotAdmitLoadsNothingAndOpensNothing) {
  std::vector<std::string> asked, refused;
  WindowConfig config;
  config.on_navigation = [&](Window&, const std::string& url) {
    asked.push_back(url);
    return url.find("localhost") == std::string::npos;
  };
  config.admits_frame = [](Window&, const std::string& url) {
    return url.starts_with("http://127.0.0.1:");
  };
  config.on_refused_navigation = [&](Window&, const std::string& url) { refused.push_back(url); };
  auto& window = open(server.url("/frame-guard"), config);
  ASSERT_TRUE(reported("loaded"));
  ASSERT_TRUE(wait_for([&] { return refused.size() >= 2; }));
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{server.localhost_url("/frame"),
                                               server.localhost_url("/red")}));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(server.frame_requests, 0);
  EXPECT_EQ(window.url(), server.url("/frame-guard"));
}

TEST_F(WebKitShell, ThePageScriptsAttachEveryInterfaceThenTheGlobalIsFrozen) {
  app.add_page_scripts([] {
    auto table = context::make_page_scripts("", context::os_info());
    table.erase(table.begin());  // the fixture already adds the shell's own script
    return table;
  }());
  open(server.url("/interfaces"));
  ASSERT_TRUE(reported("interfaces"));
  auto& got = reports["interfaces"];
  EXPECT_EQ(got["present"],
            (json{"deepLink", "dialog", "log", "opener", "os", "shell", "store", "updater"}));
  EXPECT_EQ(got["frozen"], true);
  EXPECT_EQ(got["platform"], "linux");
  EXPECT_EQ(got["settled"], json(std::vector<std::string>(9, "fulfilled")));
  EXPECT_EQ(components,
            (std::vector<std::string>{
                "plugin:deep-link|get_current", "plugin:dialog|message", "plugin:log|log",
                "plugin:opener|open_url", "plugin:os|hostname", "plugin:shell|open",
                "plugin:shell|execute", "plugin:store|load", "plugin:updater|check"}));
}

// Every record the program logs, as lines.
struct LogLines : log::Sink {
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(record.target) + " " + std::string(record.message));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The program's own access policy, page scripts and component commands in a real window; the
// opener records instead of starting a browser, and its limit counts in the test's time.
struct ProgramPage : ::testing::Test {
  PageServer server;
  std::shared_ptr<platform::fake::FakeOpener> opener =
      std::make_shared<platform::fake::FakeOpener>();
  std::chrono::steady_clock::time_point now{};
  context::ApplicationContext ctx = context::build_context_on_thread(
      context::EmbeddedAssets::builtin(), {std::string(core_page_script()), {}});
  App app{with_opener(), AppOptions{"", {}, "/", [this] { return now; }}};
  std::map<std::string, json> reports;
  std::shared_ptr<LogLines> logged = std::make_shared<LogLines>();

  ProgramPage() {
    log::add_sink(logged);
    app.add_page_scripts(*ctx.page_scripts);
    app.add_page_scripts({kTestScript});
    auto authority = std::make_shared<const context::AccessAuthority>(std::move(ctx.authority));
    app.set_access_check([policy = context::make_access_check(authority)](
                             std::string_view command, const Caller& caller) -> AccessDecision {
      if (command == "report") return std::vector<json>{};
      return policy(command, caller);
    });
    auto env = std::make_shared<context::ComponentEnv>();
    env->config = &ctx.config;
    env->package = &ctx.package;
    env->working_directory = "/";
    app.set_command_handler(
        [this, components = lib::make_component_handler(env, app)](Invocation& call) {
          if (call.command != "report") return components(call);
          reports[call.args.json["name"].get<std::string>()] = call.args.json["value"];
          call.responder->resolve(nullptr);
          return true;
        });
  }
  ~ProgramPage() override {
    log::remove_sink(logged);
    for (const auto& label : app.window_labels()) app.window(label)->destroy();
    wait_for([this] { return app.window_labels().empty(); });
  }
  platform::Platform with_opener() {
    auto platform = gtk_platform();
    platform.opener = opener;
    return platform;
  }
  bool reported(const std::string& name) {
    return wait_for([&] { return reports.count(name) > 0; });
  }
};

TEST_F(ProgramPage, ShellOpenAndExecuteOpenThroughTheLimitedOpenerAndLogLinesStayOne) {
  WindowConfig config;
  config.label = "main";
  config.url = server.localhost_url("/program");
  config.width = 400;
  config.height = 300;
  ASSERT_TRUE(app.create_window(config).ok());
  ASSERT_TRUE(reported("program"));
  const auto& r = reports["program"];
  ASSERT_EQ(r.size(), 14u) << r;
  EXPECT_EQ(r[0], (json{{"ok", nullptr}}));
  EXPECT_EQ(r[1], (json{{"ok", nullptr}}));
  EXPECT_EQ(r[2]["error"], "shell open: the target does not match the open pattern");
  EXPECT_EQ(r[3]["error"], "shell execute: program sh is not allowed by the command scope");
  EXPECT_EQ(r[4], (json{{"ok", nullptr}}));
  EXPECT_EQ(r[5]["ok"], (json{{"width", 400}, {"height", 300}}));
  EXPECT_EQ(r[6]["ok"], 1.0);
  EXPECT_EQ(r[7]["ok"], false);
  EXPECT_EQ(r[8]["ok"], true);
  EXPECT_TRUE(r[9]["ok"] == "light" || r[9]["ok"] == "dark") << r[9];
  ASSERT_EQ(r[10]["ok"].size(), 1u) << r[10];
  EXPECT_EQ(r[10]["ok"][0]["size"], (json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(r[11]["error"], "plugin:window|set_badge_label is not supported on this platform");
  EXPECT_EQ(r[12]["error"], "path resolve_directory: no base directory is available to pages");
  EXPECT_EQ(r[13], (json{{"ok", nullptr}}));
  EXPECT_EQ(opener->opened,
            (std::vector<std::string>{"https://example.com/open", "https://example.com/execute"}));

  bool forged = false, escaped = false;
  for (const auto& line : logged->taken()) {
    forged = forged || line.find('\n') != std::string::npos;
    escaped =
        escaped || line == "webview forged\\n[2026-01-01][00:00:00][desktop_lib][ERROR] taken over";
  }
  EXPECT_FALSE(forged);
  EXPECT_TRUE(escaped);

  // A third opening within the limit's window passes, a fourth is refused; later, one passes.
  ASSERT_TRUE(app.window("main")->eval("window.__more('burst')").ok());
  ASSERT_TRUE(reported("burst"));
  EXPECT_EQ(reports["burst"][0], (json{{"ok", nullptr}}));
  EXPECT_TRUE(reports["burst"][1].contains("error")) << reports["burst"];
  now += kOpenWindow;
  ASSERT_TRUE(app.window("main")->eval("window.__more('later')").ok());
  ASSERT_TRUE(reported("later"));
  EXPECT_EQ(reports["later"], (json{{{"ok", nullptr}}, {{"ok", nullptr}}}));
  EXPECT_EQ(opener->opened.size(), 5u);
}

// The resident memory of a process (this one by default), in bytes.
std::size_t resident_bytes(const std::string& pid = "self") {
  std::ifstream statm("/proc/" + pid + "/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The resident memory of this process's web content processes together.
std::size_t web_process_bytes() {
  std::size_t total = 0;
  for (pid_t pid : fakes::children_named(::getpid(), fakes::kWebProcessName))
    total += resident_bytes(std::to_string(pid));
  return total;
}

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoul(value, nullptr, 10) : fallback;
}

// Reloads with thousands of asynchronous calls in flight: answers for a gone document are
// dropped, every call of a page that stays settles, and memory comes back. The full load
// (KESTRUM_STRESS_CALLS=10000 KESTRUM_STRESS_RELOADS=20) is for a manual run.
TEST_F(WebKitShell, AsyncCallsOverReloadsAllSettleAndMemoryComesBack) {
  const std::size_t calls = env_count("KESTRUM_STRESS_CALLS", 400);
  const std::size_t reloads = env_count("KESTRUM_STRESS_RELOADS", 6);
  auto runtime =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "stress", .threads = 2});
  auto dispatch = lib::make_invoke_handler(
      {[runtime](boost::asio::awaitable<void> task) { runtime->spawn(std::move(task)); },
       "1.2.3",
       {}});
  app.set_command_handler([this, dispatch](Invocation& call) {
    if (call.command != "report") return dispatch(call);
    reports[call.args.json["name"].get<std::string>()] = call.args.json["value"];
    call.responder->resolve(nullptr);
    return true;
  });
  // Both threads of the answering side are held until the first page has said it is sending, as
  // on a busy machine: its calls wait, may pile up beyond the cap, and are answered while the
  // page is being replaced.
  std::promise<void> go;
  std::shared_future<void> held = go.get_future().share();
  for (int thread = 0; thread < 2; ++thread)
    runtime->spawn([](std::shared_future<void> until) -> boost::asio::awaitable<void> {
      until.wait();
      co_return;
    }(held));
  struct Release {
    std::promise<void>& go;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) go.set_value();
    }
    ~Release() { (*this)(); }
  } release{go};
  auto& window = open(server.url("/stress?batches=5&calls=" + std::to_string(calls)));
  std::size_t baseline = 0, web_baseline = 0;
  for (std::size_t load = 1; load <= reloads; ++load) {
    ASSERT_TRUE(wait_for([&] { return reports.count("sent") && reports["sent"] == load; }))
        << "load " << load;
    release();
    // Every other page goes while its answers are still coming.
    if (load % 2 == 1 && load < reloads) {
      ASSERT_TRUE(window.reload().ok());
      continue;
    }
    auto settled = [&] { return reports.count("settled") && reports["settled"]["load"] == load; };
    ASSERT_TRUE(wait_for(settled)) << "load " << load;
    // Every call settles: answered, or refused at once beyond the cap of calls in flight.
    EXPECT_EQ(reports["settled"]["ok"].get<std::size_t>() +
                  reports["settled"]["capped"].get<std::size_t>(),
              5 * calls)
        << "load " << load;
    if (load == 2) {
      baseline = resident_bytes();
      web_baseline = web_process_bytes();
    }
    if (load < reloads) {
      ASSERT_TRUE(window.reload().ok());
    }
  }
  if (baseline > 0) {
    const std::size_t mib = 1024 * 1024;
    std::cout << "resident memory after load 2 and at the end, MiB: this process " << baseline / mib
              << " and " << resident_bytes() / mib << ", web processes " << web_baseline / mib
              << " and " << web_process_bytes() / mib << "\n";
    // The full load may leave this process's allocator a little more behind.
    EXPECT_LT(resident_bytes(), baseline + (calls > 1000 ? 50 : 20) * mib);
    EXPECT_LT(web_process_bytes(), web_baseline + 50 * mib);
  }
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

// The engine's network process killed: its replacement starts without the session's cookies, and
// reads answer nothing until something starts one. What the page held is read all the same (and
// its later requests carry it again); a cookie it deleted stays deleted.
TEST_F(WebKitShell, CookiesOutliveTheNetworkProcessAndADeletedOneStaysDeleted) {
  auto& window = open(server.url("/cookie"));
  ASSERT_TRUE(reported("loaded"));
  auto names = [this](const std::string& url) {
    std::optional<Result<std::vector<Cookie>>> got;
    app.cookies_for_url("main", url, [&](auto result) { got = std::move(result); });
    EXPECT_TRUE(wait_for([&] { return got.has_value(); }));
    std::vector<std::string> out;
    if (got && got->ok())
      for (const auto& cookie : got->value()) out.push_back(cookie.name + "=" + cookie.value);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(window.eval("document.cookie = 'gone=1; path=/'").ok());
  ASSERT_TRUE(wait_for([&] { return names("").size() == 2; }));
  ASSERT_TRUE(window.eval("document.cookie = 'gone=; max-age=0; path=/'").ok());
  ASSERT_TRUE(wait_for([&] { return names("").size() == 1; }));

  auto killed = fakes::children_named(::getpid(), fakes::kNetworkProcessName);
  ASSERT_FALSE(killed.empty());
  for (pid_t pid : killed) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_for([&] {
    auto now = fakes::children_named(::getpid(), fakes::kNetworkProcessName);
    return std::none_of(now.begin(), now.end(), [&](pid_t pid) {
      return std::find(killed.begin(), killed.end(), pid) != killed.end();
    });
  }));
  const std::vector<std::string> token{"kestrumToken=abc123"};
  EXPECT_EQ(names(""), token);
  EXPECT_EQ(names(server.url("/")), token);
}

// The network process killed, and soon after it the page or the service changes the sign-in:
// what they did stays, now and in later reads; nothing kept comes back over it.
TEST_F(WebKitShell, ASignInChangedSoonAfterTheNetworkProcessDiedIsNotUndone) {
  struct Case {
    const char* what;
    const char* script;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"the page signs out", "document.cookie = 'kestrumToken=; max-age=0; path=/'", {}},
      {"the service ends the session", "fetch('/signout')", {}},
      {"the page signs in as another user",
       "document.cookie = 'kestrumToken=other; path=/'",
       {"kestrumToken=other"}},
      {"the service rotates the token", "fetch('/rotate')", {"kestrumToken=rotated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& window = open(server.url("/cookie"));
    ASSERT_TRUE(reported("loaded"));
    reports.clear();
    auto tokens = [this] {
      std::optional<Result<std::vector<Cookie>>> got;
      app.cookies_for_url("main", "", [&](auto result) { got = std::move(result); });
      EXPECT_TRUE(wait_for([&] { return got.has_value(); }));
      std::vector<std::string> out;
      if (got && got->ok())
        for (const auto& cookie : got->value())
          if (cookie.name == "kestrumToken") out.push_back(cookie.name + "=" + cookie.value);
      return out;
    };
    const std::vector<std::string> first{"kestrumToken=abc123"};
    ASSERT_TRUE(wait_for([&] { return tokens() == first; }));

    auto killed = fakes::children_named(::getpid(), fakes::kNetworkProcessName);
    ASSERT_FALSE(killed.empty());
    const auto killed_at = std::chrono::steady_clock::now();
    for (pid_t pid : killed) ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for([&] {
      auto now = fakes::children_named(::getpid(), fakes::kNetworkProcessName);
      return std::none_of(now.begin(), now.end(), [&](pid_t pid) {
        return std::find(killed.begin(), killed.end(), pid) != killed.end();
      });
    }));
    // The new network process has the sign-in back before the page acts.
    ASSERT_TRUE(wait_for([&] { return tokens() == first; }));
    ASSERT_TRUE(window.eval(std::string(c.script) + "; window.__report('changed', true)").ok());
    ASSERT_TRUE(reported("changed"));
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(2));
    EXPECT_TRUE(wait_for([&] { return tokens() == c.after; }));
    // Later reads, and the page's own requests, carry the same.
    EXPECT_EQ(tokens(), c.after);
    window.destroy();
    ASSERT_TRUE(wait_for([this] { return app.window_labels().empty(); }));
  }
}

// A page writes one cookie 20,000 times with 150 large cookies in the store: the store's reads
// keep up without taking the main thread or the memory, and bridge calls are answered throughout.
TEST_F(WebKitShell, APageWritingCookiesInALoopCostsNeitherMemoryNorAnswers) {
  open(server.url("/storm?writes=20000"));
  ASSERT_TRUE(reported("filled"));
  const std::size_t grown = fakes::peak_growth_bytes([&] {
    ASSERT_TRUE(fakes::run_loop_until([&] { return reports.count("storm") > 0; },
                                      std::chrono::seconds(120)));
  });
  ASSERT_TRUE(reports.count("storm"));
  std::cout << "storm: slowest answer " << reports["storm"]["slowest"] << " ms of "
            << reports["storm"]["calls"] << " calls, peak growth " << grown / (1024 * 1024)
            << " MiB\n";
  EXPECT_LT(grown, std::size_t(50) * 1024 * 1024);
  EXPECT_LT(reports["storm"]["slowest"].get<int>(), 1000);
  // The store still answers, with the last value written.
  std::optional<Result<std::vector<Cookie>>> got;
  app.cookies_for_url("main", "", [&](auto result) { got = std::move(result); });
  ASSERT_TRUE(wait_for([&] { return got.has_value(); }));
  ASSERT_TRUE(got->ok());
  auto storm = std::find_if(got->value().begin(), got->value().end(),
                            [](const Cookie& cookie) { return cookie.name == "storm"; });
  ASSERT_NE(storm, got->value().end());
  EXPECT_EQ(storm->value, "19999");
}

// The window closed while reads of its cookie store are still on their way through the engine,
// a page writing cookies meanwhile: they come back once the engine's context is gone, and each
// is answered without the store calling into the engine again.
TEST_F(WebKitShell, CookieReadsInFlightWhenTheWindowClosesAreAnsweredWithoutTheEngine) {
  open(server.url("/storm?writes=20000"));
  ASSERT_TRUE(reported("filled"));
  // Shared with the answers, which may come after a failed assertion ended the test.
  auto got = std::make_shared<std::vector<std::optional<Result<std::vector<Cookie>>>>>(4);
  for (std::size_t i = 0; i < got->size(); ++i)
    app.cookies_for_url("main", i % 2 ? server.url("/") : "",
                        [got, i](auto result) { (*got)[i] = std::move(result); });
  app.window("main")->destroy();
  ASSERT_TRUE(wait_for([this] { return app.window_labels().empty(); }));
  ASSERT_TRUE(wait_for([&] {
    return std::all_of(got->begin(), got->end(), [](const auto& one) { return one.has_value(); });
  }));
  for (const auto& result : *got) {
    if (!result->ok()) {
      EXPECT_EQ(result->error(), "the window is closed");
    }
  }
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

TEST(SingleInstance, ASecondLaunchWithoutADisplayForwardsItsArgumentsAndEndsWithZero) {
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
      // Without a display, as from a terminal or a desktop file of another session's kind: only
      // the session bus is needed to hand the arguments over.
      std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + fakes::binary_dir() +
                            "/second_launch " + id + " kestrum://open 'two words'";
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
