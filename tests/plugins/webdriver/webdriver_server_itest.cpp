// The automation server over real HTTP on loopback: first against a scripted shell (replies,
// CORS, refusals, bind retries and waits in virtual time, the shell's failures), then with a real
// main window under Xvfb whose page reports through the callback command.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "fakes/automation_window.h"
#include "fakes/capture_fixture.h"
#include "fakes/glib_loop.h"
#include "fakes/http_probe.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_platform.h"
#include "plugins/webdriver/commands.h"
#include "plugins/webdriver/request_reader.h"
#include "plugins/webdriver/screenshot.h"
#include "plugins/webdriver/server.h"
#include "runtime/runtime.h"

namespace desktop::plugins::webdriver {
namespace {

using namespace std::chrono_literals;
using fakes::http_get;
using fakes::http_post_json;
using fakes::http_request;
using fakes::HttpReply;
using fakes::HttpRequest;
using fakes::wait_until;
using nlohmann::json;

// Sent as `timeout_ms` to show that adding the two seconds of grace does not overflow.
constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The shell as the routes see it, with each of its ways to fail.
class ScriptedWindow final : public WindowAccess {
 public:
  // How eval_in_window ends: the script is taken, there is no window, the page refuses with a
  // text, or `done` is destroyed without being called.
  enum class Mode { take, no_window, refuse, drop };
  // How a step meant for the native view ends: run at once, kept until run_held(), thrown away
  // while the caller is told it was accepted, or refused on the spot.
  enum class Steps { run, hold, drop, refuse };

  void eval_in_window(const std::string&, std::string script,
                      std::function<void(HandOver)> done) override {
    // Held while `done` runs, so `done` must not call back into this class; the mutex is not
    // recursive.
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is chosen, so scripts that fail count in scripts() too. Tests
    // that wait for the n-th script have to include them.
    scripts_.push_back(script);
    switch (mode) {
      case Mode::take:
        return done(HandOver{});
      case Mode::no_window:
        return done(HandOver{HandOver::Kind::no_window, {}});
      case Mode::refuse:
        return done(HandOver{HandOver::Kind::refused, "the page is gone"});
      case Mode::drop:
        // Returning without the call destroys `done`, and the routes report that as "the main
        // thread dropped the script".
        return;
    }
  }
  Status with_native_webview(const std::string&,
                             std::function<void(platform::WebView*)> step) override {
    std::lock_guard lock(mutex_);
    // Looked at before `mode`, so a refused step fails even when a window exists.
    if (steps == Steps::refuse) return Err(std::string("queue closed"));
    // A missing window is not an error of this call: the step still runs, is given null and must
    // report the lack itself.
    if (mode == Mode::no_window) {
      step(nullptr);
    } else if (steps == Steps::run) {
      step(&view_);
    } else if (steps == Steps::hold) {
      held_.push_back(std::move(step));
    }
    // Also reached for Steps::drop, where no branch took the step. The caller hears success and
    // the step is destroyed, so just its time limit can end the wait.
    return {};
  }

  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Runs a held step once. The emptied slot stays in the vector, so held() counts the steps kept
  // so far and indices do not shift: after step 0 has run, the next capture appears as step 1.
  void run_held(std::size_t i) {
    std::function<void(platform::WebView*)> step;
    {
      std::lock_guard lock(mutex_);
      step = std::move(held_.at(i));
    }
    // Called without the lock, because finishing one capture lets the next begin, and that one
    // comes back into this class.
    step(&view_);
  }

  // Atomic because the test switches these while the server's threads read them.
  std::atomic<Mode> mode{Mode::take};
  std::atomic<Steps> steps{Steps::run};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
  std::vector<std::function<void(platform::WebView*)>> held_;
  // The view that each step gets when there is a window. It has default options and belongs to
  // this object, so a step may use it as long as the window lives.
  platform::fake::FakeWebView view_{platform::WebViewOptions{}, platform::WebViewHooks{}};
};

// The request id a wrapper script carries.
std::string id_in(const std::string& script) {
  // The marker is 14 characters long, so `start` is the first character of the id, and the id runs
  // to the next quote: var _reqId = "req_1"; gives req_1. The script must be one from the execute
  // route, since navigate and reload scripts have no marker.
  auto start = script.find("var _reqId = \"") + 14;
  return script.substr(start, script.find('"', start) - start);
}

// Runs the real server on a free port with real sockets but virtual time. A test typically sends a
// request from another thread, waits until the script has reached `window`, then either delivers
// the page's answer with callback() or moves `clock` on until the wait ends.
struct ServerFixture : ::testing::Test {
  // Drives the pauses between bind attempts, the waits for script results and the limit on a
  // capture. It stands still until a test advances it.
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  // The connections' limits on a clock of their own, apart from the routes' waits.
  std::shared_ptr<runtime::VirtualClock> connection_clock =
      std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<ScriptedWindow> window = std::make_shared<ScriptedWindow>();
  std::shared_ptr<WebdriverState> pending = std::make_shared<WebdriverState>();
  // Fulfilled when the server listens. Its future can be taken once: start() takes it when it
  // waits, and otherwise the test must do so itself.
  std::promise<std::uint16_t> listening;
  int port = 0;
  // Last: it goes first, so no route outlives what it uses.
  runtime::Runtime runtime{{.name = "wd-test", .threads = 2}};

  // Port 0 lets the system pick a free one, which on_listening reports. A test whose port is taken
  // passes `wait` as false, because the server then can't listen before the test has advanced the
  // clock. `port` stays 0 in that case.
  void start(std::uint16_t wanted = 0, bool wait = true) {
    ServerOptions options;
    options.port = wanted;
    options.clock = clock;
    options.connection_clock = connection_clock;
    options.executor = runtime.executor();
    options.on_listening = [this](std::uint16_t p) { listening.set_value(p); };
    runtime.spawn(run_webdriver_server(window, pending, std::move(options)));
    if (wait) {
      auto bound = listening.get_future();
      ASSERT_EQ(bound.wait_for(30s), std::future_status::ready);
      port = bound.get();
    }
  }

  // The number of execute requests still without an outcome. If the lock is taken at this moment
  // it gives the largest size_t, which matches no real count, so a polling caller simply tries
  // again.
  std::size_t waiting() {
    auto guard = pending->mutex.try_lock();
    return guard ? pending->pending.size() : static_cast<std::size_t>(-1);
  }
  // A request that answers later, once the test has moved things on.
  std::future<HttpReply> later(std::string path, std::string body) {
    // launch::async gives the request a thread of its own. The future's destructor waits for that
    // thread, so a test has to bring about each reply before it ends, or it hangs there.
    return std::async(std::launch::async, [this, path = std::move(path), body = std::move(body)] {
      return http_post_json(port, path, body);
    });
  }
  // Delivers a payload as the page's callback would.
  Status callback(CallbackPayload payload) {
    // Two results are nested here: whether the coroutine finished within 30 s, and what the
    // command itself returned. A failure of the first is turned into an error of the second, so
    // callers check one status.
    auto r = runtime.block_on(webdriver_callback(pending, std::move(payload)), 30s);
    return r.ok() ? std::move(r).value() : Err(std::string("callback did not run"));
  }
  // Counts from the start of the test and never goes down, so a later wait must ask for the total
  // and not for one more.
  bool handed_over(std::size_t count) {
    return wait_until([&] { return window->scripts().size() >= count; }, 30s);
  }
  // Tests call this before they advance the clock. Time moved before the server has begun its wait
  // would not count towards that wait, and the reply would never come.
  bool parked(std::size_t sleepers) {
    return wait_until([&] { return clock->sleepers() == sleepers; }, 30s);
  }
};

// A listener on 127.0.0.1 that shares its port with nobody.
struct HeldPort {
  // No reuse option is set on the socket, so a server's bind to the same port fails with "Address
  // already in use".
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  HeldPort() {
    // Zeroed, so the port is 0 and the kernel chooses one. getsockname() below tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    // Marks the descriptor as closed. The destructor calls release() again, and a second close
    // could hit a number that another thread has been given since.
    fd = -1;
  }
};

// Health ignores the query, headers and body it is sent. A known path with the wrong method gives
// 405 and an unknown path 404. The trailing slash makes a different path, and even these empty
// replies carry the CORS header.
TEST_F(ServerFixture, HealthAnswersTheSameWhateverItIsSentAndOtherPathsGetEmptyReplies) {
  start();
  HttpRequest odd;
  odd.path = "/webdriver/health?x=1";
  odd.headers = {{"X-Anything", "y"}, {"Content-Type", "text/plain"}};
  odd.body = "ignored";
  for (const HttpReply& health : {http_get(port, "/webdriver/health"), http_request(port, odd)}) {
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("content-type"), "application/json");
    // In the format string a doubled brace stands for one, so port 4000 is expected as
    // {"status":"ok","port":4000}.
    EXPECT_EQ(health.body, fmt::format(R"({{"status":"ok","port":{}}})", port));
    EXPECT_EQ(health.header("access-control-allow-origin"), "*");
    EXPECT_EQ(health.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(health.header("access-control-allow-credentials"));
  }

  struct Case {
    std::string method, path;
    int status;
  };
  for (const Case& c :
       {Case{"POST", "/webdriver/health", 405}, Case{"GET", "/webdriver/execute", 405},
        Case{"POST", "/webdriver/screenshot", 405}, Case{"GET", "/webdriver", 404},
        Case{"GET", "/webdriver/health/", 404}, Case{"POST", "/", 404}}) {
    HttpRequest request;
    request.method = c.method;
    request.path = c.path;
    auto reply = http_request(port, request);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  }
  EXPECT_FALSE(fakes::ipv6_loopback_listens(port));
}

TEST_F(ServerFixture, EveryOptionsRequestIsAPreflightAnsweredByTheLayer) {
  start();
  // The second path has no route, yet its preflight is answered alike, so the answer comes before
  // routing.
  for (std::string path : {"/webdriver/execute", "/elsewhere"}) {
    HttpRequest preflight;
    preflight.method = "OPTIONS";
    preflight.path = path;
    preflight.headers = {{"Origin", "http://localhost:5173"},
                         {"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "content-type"}};
    auto reply = http_request(port, preflight);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "content-type");
    EXPECT_EQ(reply.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    // Headers that would widen what a page may do, or for how long the answer is cached. Their
    // absence is part of the contract.
    for (auto name : {"access-control-allow-credentials", "access-control-expose-headers",
                      "access-control-max-age", "access-control-allow-private-network"})
      EXPECT_FALSE(reply.header(name)) << name;
  }
  EXPECT_TRUE(window->scripts().empty());
}

TEST_F(ServerFixture, PagesElsewhereAndForeignHostNamesAreRefused) {
  start();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string method;
    std::optional<std::string> origin;
    std::optional<std::string> host;  // "" sends none
    int status;
  };
  const Case cases[] = {
      {"GET", std::nullopt, std::nullopt, 200},
      {"GET", "http://localhost:5173", std::nullopt, 200},
      {"GET", "http://127.0.0.1", std::nullopt, 200},
      {"GET", "HTTP://LOCALHOST:1", std::nullopt, 200},
      {"GET", "http://evil.example", std::nullopt, 403},
      {"GET", "null", std::nullopt, 403},
      {"GET", "https://localhost:5173", std::nullopt, 403},
      {"GET", "http://localhost.evil.example", std::nullopt, 403},
      {"GET", "http://127.0.0.1:80/x", std::nullopt, 403},
      {"OPTIONS", "http://evil.example", std::nullopt, 403},
      {"POST", "http://evil.example", std::nullopt, 403},
      {"GET", std::nullopt, "localhost:" + std::to_string(port), 200},
      {"GET", std::nullopt, "LocalHost:" + std::to_string(port), 200},
      {"GET", std::nullopt, "evil.example:" + std::to_string(port), 403},
      {"GET", std::nullopt, "127.0.0.1", 403},
      {"GET", std::nullopt, "127.0.0.1:" + std::to_string(port + 1), 403},
      {"GET", std::nullopt, "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin.value_or("-") + " " + c.host.value_or("-"));
    HttpRequest request;
    request.method = c.method;
    // The POST row goes to execute with a valid body, so that a refusal that came too late would
    // leave a script behind for the check at the end.
    request.path = c.method == "POST" ? "/webdriver/execute" : "/webdriver/health";
    request.host = c.host;
    if (c.origin) request.headers.emplace_back("Origin", *c.origin);
    if (c.method == "POST") {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = R"({"script":"return 1"})";
    }
    auto reply = http_request(port, request);
    EXPECT_EQ(reply.status, c.status);
    // Without the CORS header a browser does not let the page elsewhere read even the refusal.
    if (c.status == 403) {
      EXPECT_FALSE(reply.header("access-control-allow-origin"));
      EXPECT_FALSE(reply.header("vary"));
    }
  }
  // Neither the preflight nor the POST got as far as the window.
  EXPECT_TRUE(window->scripts().empty());
}

TEST_F(ServerFixture, BindingRetriesEveryTwoSecondsUntilThePortFrees) {
  fakes::LogCapture logs;
  HeldPort held;
  const std::string address = "127.0.0.1:" + std::to_string(held.port);
  // Does not wait, because the port is held and the server will not listen until the clock has
  // moved.
  start(held.port, false);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The pause between attempts is the one sleeper, so this also shows that the attempt has
    // failed and been logged.
    ASSERT_TRUE(parked(1)) << attempt;
    EXPECT_EQ(
        logs.count(fmt::format("Failed to bind HTTP server to {} (attempt {}), retrying in 2s...",
                               address, attempt),
                   log::Level::Warn),
        1u);
    // Released during the third pause, so the fourth attempt succeeds and the log speaks of 3
    // retries.
    if (attempt == 3) held.release();
    // One millisecond short of the delay the server must still be asleep; the last one wakes it.
    // This pins the delay from both sides.
    clock->advance(kBindRetryDelay - 1ms);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1ms);
  }
  auto bound = listening.get_future();
  ASSERT_EQ(bound.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(bound.get(), held.port);
  EXPECT_TRUE(logs.contains(fmt::format("HTTP server bound to {} after 3 retries", address),
                            log::Level::Info));
  EXPECT_TRUE(logs.contains("HTTP server listening on " + address, log::Level::Info));
  // Uses the held port's number, as `port` was not filled in by a start() that does not wait.
  EXPECT_EQ(http_get(held.port, "/webdriver/health").status, 200);
}

TEST_F(ServerFixture, APortThatStaysTakenEndsTheServerAfterFifteenAttempts) {
  fakes::LogCapture logs;
  HeldPort held;
  const std::string address = "127.0.0.1:" + std::to_string(held.port);
  start(held.port, false);
  // The server pauses after the fifteenth failure as well, and gives up when that pause ends. So
  // there are 15 pauses of 2 s, 30 s of virtual time in all.
  for (int attempt = 1; attempt <= kMaxBindAttempts; ++attempt) {
    ASSERT_TRUE(parked(1)) << attempt;
    clock->advance(kBindRetryDelay);
  }
  ASSERT_TRUE(wait_until([&] { return logs.contains("after 15 attempts"); }, 30s));
  // The opening bracket keeps the final error out of the count, as that one reads "after 15
  // attempts".
  EXPECT_EQ(logs.count("Failed to bind HTTP server to " + address + " (attempt"), 15u);
  EXPECT_TRUE(logs.contains(
      fmt::format("Failed to bind HTTP server to {} after 15 attempts: Address already in use",
                  address),
      log::Level::Error));
  EXPECT_FALSE(logs.contains("listening"));
}

// An error decides the status even when a result came with it, and an empty error still counts as
// one. With neither, the reply is an empty object. The result is always a JSON string, with quotes
// and newlines escaped and other characters left as UTF-8.
TEST_F(ServerFixture, ExecuteRepliesWithWhatThePageReportsUnderItsOwnId) {
  start();
  struct Case {
    CallbackPayload payload;  // id filled in
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{"", "2", std::nullopt}, 200, R"({"result":"2"})"},
      {{"", std::nullopt, std::nullopt}, 200, "{}"},
      {{"", "x", "boom"}, 500, R"({"error":"boom"})"},
      {{"", std::nullopt, ""}, 500, R"({"error":""})"},
      {{"", "\"q\"\n\u00e9", std::nullopt},
       200,
       R"({"result":"\"q\"\n)"
       "\u00e9"
       R"("})"},
  };
  // Serves both as the number of scripts handed over and as the expected id, because each request
  // here hands over one script and takes one id.
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto reply = later("/webdriver/execute", R"({"script":"return 1 + 1"})");
    ASSERT_TRUE(handed_over(++n));
    auto script = window->scripts().back();
    EXPECT_EQ(id_in(script), "req_" + std::to_string(n));
    auto payload = c.payload;
    // The id comes from the script itself, the way the page learns it.
    payload.id = id_in(script);
    ASSERT_TRUE(callback(payload).ok());
    auto got = reply.get();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("content-type"), "application/json");
  }
  EXPECT_EQ(waiting(), 0u);
  const std::string wrapper = window->scripts().front();
  EXPECT_TRUE(wrapper.starts_with("(async function() {\n    var _reqId = \"req_1\";\n"));
  // The caller's code stands on lines of its own, so a line comment at its end can't swallow the
  // wrapper's closing code.
  EXPECT_NE(wrapper.find("{\nreturn 1 + 1\n        })();"), std::string::npos);
  EXPECT_TRUE(wrapper.ends_with(
      "    await window.__WEBDRIVER__._sendCallback(_reqId, _result, _error);\n})()"));
}

// A missing and a null `timeout_ms` both mean 30000 ms, hence a wait of 32000. With an explicit
// 5000 it is 7000, and with 0 the two seconds are all that is left.
TEST_F(ServerFixture, TheWaitIsTheCallersTimeoutPlusTwoSecondsOnTheClock) {
  start();
  struct Case {
    std::string body;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {R"({"script":"x","timeout_ms":0})", 2000ms},
      {R"({"script":"x"})", 32000ms},
      {R"({"script":"x","timeout_ms":null})", 32000ms},
      {R"(["x",5000])", 7000ms},
      {R"(["x"])", 32000ms},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = later("/webdriver/execute", c.body);
    ASSERT_TRUE(handed_over(++n));
    ASSERT_TRUE(parked(1));
    clock->advance(c.wait - 1ms);
    // A request that ended too early would have left the clock by now.
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1ms);
    auto got = reply.get();
    EXPECT_EQ(got.status, 504);
    EXPECT_EQ(got.body, R"({"error":"Timeout waiting for script execution result"})");
    // The timed-out request must also have been taken out of the map, or its id would still accept
    // a late answer.
    EXPECT_EQ(waiting(), 0u);
  }
  // The largest timeout does not wrap: no deadline at all; a navigation ends it.
  auto endless =
      later("/webdriver/execute", fmt::format(R"({{"script":"x","timeout_ms":{}}})", kMaxU64));
  ASSERT_TRUE(handed_over(++n));
  ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
  // With wrapping arithmetic the largest value plus 2000 would be 1999 ms, and a sleeper would be
  // seen here.
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(http_post_json(port, "/webdriver/navigate", R"({"url":"x"})").status, 200);
  EXPECT_EQ(endless.get().body, R"({"error":"Navigation interrupted"})");
}

// Navigation destroys the page that would have reported, so the routes fail the waiting requests
// at once instead of letting them run into their time limits.
TEST_F(ServerFixture, NavigateAndReloadFirstFailEveryWaitingRequest) {
  start();
  for (std::string route : {"navigate", "reload"}) {
    SCOPED_TRACE(route);
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 3; ++i) replies.push_back(later("/webdriver/execute", R"({"script":"x"})"));
    ASSERT_TRUE(wait_until([&] { return waiting() == 3; }));
    // Kept from before the move, so that its last entry is an execute script with an id and not
    // the navigation's own script.
    auto before = window->scripts();
    // Reload gets the same body as navigate and ignores it.
    auto moved = http_post_json(port, "/webdriver/" + route, R"({"url":"http://localhost/next"})");
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body, R"({"status":"ok"})");
    for (auto& reply : replies) {
      auto got = reply.get();
      EXPECT_EQ(got.status, 500);
      EXPECT_EQ(got.body, R"({"error":"Navigation interrupted"})");
    }
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(window->scripts().back(), route == "navigate"
                                            ? R"(window.location.href = "http://localhost/next")"
                                            : "window.location.reload()");
    // The page's answer for a failed request comes too late.
    EXPECT_EQ(callback({id_in(before.back()), "1", std::nullopt}).error(),
              "Unknown request ID: " + id_in(before.back()));
  }
  // A navigate body that cannot be read leaves the waiting requests alone.
  auto waiting_one = later("/webdriver/execute", R"({"script":"x"})");
  ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
  EXPECT_EQ(http_post_json(port, "/webdriver/navigate", "{}").status, 422);
  HttpRequest text;
  text.method = "POST";
  text.path = "/webdriver/navigate";
  text.headers = {{"Content-Type", "text/plain"}};
  text.body = R"({"url":"x"})";
  EXPECT_EQ(http_request(port, text).status, 415);
  // The body is read before the waiting requests are failed. In the other order a malformed
  // navigate would have cost this request its result.
  EXPECT_EQ(waiting(), 1u);
  // Ends the remaining request, whose thread would otherwise hold up the end of the test.
  EXPECT_EQ(http_post_json(port, "/webdriver/reload", "").status, 200);
  EXPECT_EQ(waiting_one.get().status, 500);
}

// What protects the script is the escaping: a quote in the address can't end the literal. The
// address itself is not judged, so empty, relative and javascript: ones arrive unchanged.
TEST_F(ServerFixture, TheAddressReachesTheScriptAsAJsonLiteralUnchecked) {
  start();
  struct Case {
    std::string url;     // as the JSON body writes it
    std::string script;  // what the page gets
  };
  // Quotes, backslashes and control characters below 0x20 are escaped, with the short form where
  // JSON has one. 0x7f and non-ASCII text pass through as they are. The row with alert(1) needs
  // the delimiter x, because its text contains the two characters that end a plain raw string.
  const Case cases[] = {
      {R"("")", R"(window.location.href = "")"},
      {R"("a\"b\\c\nd\te\u0001f")", R"(window.location.href = "a\"b\\c\nd\te\u0001f")"},
      {R"("\b\f\r\u001f\u007f")", "window.location.href = \"\\b\\f\\r\\u001f\x7f\""},
      {R"("https://x/ä/日本?q=1#f")", R"(window.location.href = "https://x/ä/日本?q=1#f")"},
      {R"x("javascript:alert(1)")x", R"x(window.location.href = "javascript:alert(1)")x"},
      {R"("../relative")", R"(window.location.href = "../relative")"},
  };
  for (const auto& c : cases) {
    // `url` brings its own quotes and escapes, so it is put into the body without further
    // encoding.
    auto reply = http_post_json(port, "/webdriver/navigate", R"({"url":)" + c.url + "}");
    EXPECT_EQ(reply.status, 200) << c.url;
    EXPECT_EQ(window->scripts().back(), c.script);
  }
}

// The three routes share the text for a missing window, but name their own action when the shell
// refuses or drops the script.
TEST_F(ServerFixture, WithoutAMainWindowOrWhenTheShellRefusesEveryRouteSaysSo) {
  start();
  struct Case {
    ScriptedWindow::Mode mode;
    std::string execute, navigate, reload;
  };
  const Case cases[] = {
      {ScriptedWindow::Mode::no_window, "Main webview window not found",
       "Main webview window not found", "Main webview window not found"},
      {ScriptedWindow::Mode::refuse, "Failed to eval in webview: the page is gone",
       "Failed to navigate: the page is gone", "Failed to reload: the page is gone"},
      {ScriptedWindow::Mode::drop, "Failed to eval in webview: the main thread dropped the script",
       "Failed to navigate: the main thread dropped the script",
       "Failed to reload: the main thread dropped the script"},
  };
  for (const auto& c : cases) {
    window->mode = c.mode;
    for (auto [route, body, error] : {std::tuple{"execute", R"({"script":"x"})", c.execute},
                                      std::tuple{"navigate", R"({"url":"x"})", c.navigate},
                                      std::tuple{"reload", "", c.reload}}) {
      auto reply = http_post_json(port, std::string("/webdriver/") + route, body);
      EXPECT_EQ(reply.status, 500) << route;
      EXPECT_EQ(reply.body, json({{"error", error}}).dump()) << route;
    }
    // An execute request whose script never reached the page must not stay in the map, as nobody
    // would answer it.
    EXPECT_EQ(waiting(), 0u);
  }
  window->mode = ScriptedWindow::Mode::no_window;
  // The screenshot route reaches the window by the other call and has its own wording for the same
  // lack.
  auto shot = http_get(port, "/webdriver/screenshot");
  EXPECT_EQ(shot.status, 500);
  EXPECT_EQ(shot.body, R"({"error":"Main window not found"})");

  // Refused requests used their ids; a body refused before the route took none.
  window->mode = ScriptedWindow::Mode::take;
  HttpRequest text;
  text.method = "POST";
  text.path = "/webdriver/execute";
  text.headers = {{"Content-Type", "text/plain"}};
  text.body = R"({"script":"x"})";
  EXPECT_EQ(http_request(port, text).status, 415);
  EXPECT_EQ(http_post_json(port, "/webdriver/execute", R"({"script":1})").status, 422);
  auto next = later("/webdriver/execute", R"({"script":"x"})");
  // Three modes times three routes made nine scripts, and the two refused bodies added none, so
  // this is the tenth.
  ASSERT_TRUE(handed_over(10));
  // Of those nine requests the three execute ones took req_1 to req_3. Navigate and reload take no
  // id.
  EXPECT_EQ(id_in(window->scripts().back()), "req_4");
  ASSERT_TRUE(callback({"req_4", "ok", std::nullopt}).ok());
  EXPECT_EQ(next.get().status, 200);
}

TEST_F(ServerFixture, ScreenshotsRunOneAtATimeAndEndInTheirErrorText) {
  fakes::LogCapture logs;
  start();
  // Steps run at once here, so the request passes through the whole capture and ends in the
  // platform's refusal.
  auto shot = http_get(port, "/webdriver/screenshot");
  EXPECT_EQ(shot.status, 500);
  EXPECT_EQ(shot.body, R"({"error":"Native screenshots only supported on macOS"})");
  EXPECT_TRUE(logs.contains("Screenshot failed: Native screenshots only supported on macOS",
                            log::Level::Error));

  // The second capture starts only once the first has its outcome.
  window->steps = ScriptedWindow::Steps::hold;
  auto first =
      std::async(std::launch::async, [&] { return http_get(port, "/webdriver/screenshot"); });
  ASSERT_TRUE(wait_until([&] { return window->held() == 1; }));
  auto second =
      std::async(std::launch::async, [&] { return http_get(port, "/webdriver/screenshot"); });
  // Health must answer while a capture is stuck. The round trip also gives the second capture time
  // to show up if it were not queued.
  EXPECT_EQ(http_get(port, "/webdriver/health").status, 200);
  EXPECT_EQ(window->held(), 1u);
  // Gives the first capture its outcome, which frees the turn for the second.
  window->run_held(0);
  EXPECT_EQ(first.get().status, 500);
  ASSERT_TRUE(wait_until([&] { return window->held() == 2; }));
  window->run_held(1);
  EXPECT_EQ(second.get().body, R"({"error":"Native screenshots only supported on macOS"})");

  // A step the shell drops leaves the slot empty for the full 10 s.
  window->steps = ScriptedWindow::Steps::drop;
  auto dropped =
      std::async(std::launch::async, [&] { return http_get(port, "/webdriver/screenshot"); });
  // The capture's limit is the only sleeper, so the captures before it left no timer behind.
  ASSERT_TRUE(parked(1));
  clock->advance(kCaptureLimit - 1ms);
  // The limit has not passed yet, so the request must still be waiting.
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(1ms);
  EXPECT_EQ(dropped.get().body, R"({"error":"Screenshot timed out after 10s"})");

  window->steps = ScriptedWindow::Steps::refuse;
  // A refusal comes back with no advance of the clock, unlike the dropped step above.
  EXPECT_EQ(http_get(port, "/webdriver/screenshot").body,
            R"({"error":"with_webview failed: queue closed"})");
}

TEST_F(ServerFixture, AClientThatGoesAwayFreesItsRequestAtOnce) {
  start();
  // A raw connection, because the test has to close it while the reply is still outstanding.
  fakes::HttpConnection connection(port);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(
      connection.send(fakes::http_request_text(port, {"POST",
                                                      "/webdriver/execute",
                                                      {{"Content-Type", "application/json"}},
                                                      std::nullopt,
                                                      R"({"script":"x"})"})));
  ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
  connection.close();
  // The clock has not been advanced, so it is the lost connection that removes the request and not
  // its time limit.
  EXPECT_TRUE(wait_until([&] { return waiting() == 0; }));
  // The timer for the script's result must go together with the request.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(ServerFixture, BodiesOverTheLimitAreRefusedWithoutBeingRead) {
  start();
  // Ends after a header line without the blank line, so each case below can add its own length or
  // encoding header.
  const std::string head = fmt::format(
      "POST /webdriver/execute HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
      "application/json\r\n",
      port);
  // Only the head is sent: the length alone refuses it.
  auto declared = fakes::http_exchange(
      port, head + fmt::format("Content-Length: {}\r\n\r\n{{", kMaxBodyBytes + 1));
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(declared.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(declared.header("access-control-allow-origin"), "*");

  // Chunked bodies declare no length, so the limit has to act while reading. Three chunks of 1
  // MiB, each sized 100000 in hex, go past it.
  std::string chunk(1024 * 1024, ' ');
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  chunked += "0\r\n\r\n";
  EXPECT_EQ(fakes::http_exchange(port, chunked).status, 413);

  std::string in_chunks = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // The sizes are in hex: b is the 11 bytes {"script":" and 3 is x"}. Joined they make
  // {"script":"x"}, split in the middle of the string.
  in_chunks += "b\r\n{\"script\":\"\r\n3\r\nx\"}\r\n0\r\n\r\n";
  // Sent from another thread, as the reply does not come before the callback below.
  auto reply =
      std::async(std::launch::async, [&] { return fakes::http_exchange(port, in_chunks); });
  ASSERT_TRUE(handed_over(1));
  EXPECT_NE(window->scripts().back().find("\nx\n"), std::string::npos);
  // The first id is still free, so the two oversized requests took none.
  ASSERT_TRUE(callback({"req_1", "1", std::nullopt}).ok());
  EXPECT_EQ(reply.get().status, 200);
}

// A client that holds its connection open, sends what it is told and reads what comes back.
class HeldClient {
 public:
  explicit HeldClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      // A failed connect leaves -1, which connected() reports and the destructor skips.
      fd_ = -1;
    }
  }
  ~HeldClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, as two owners would close the same descriptor.
  HeldClient(const HeldClient&) = delete;
  HeldClient& operator=(const HeldClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sending nothing counts as success, which the silent kind of stall relies on. MSG_NOSIGNAL
  // turns a write to a closed connection into an error; without it SIGPIPE would end the test
  // program. A partial write counts as failure.
  bool send(std::string_view bytes) {
    return bytes.empty() || ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(bytes.size());
  }
  // What came before the server closed the connection; nothing when it is still open at `limit`.
  std::optional<std::string> until_closed(std::chrono::milliseconds limit) {
    std::string got;
    // Real time, since it waits on the socket itself. The deadline is fixed once, so a trickle of
    // bytes can't prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // At the limit the bytes read so far are given up, so a caller can tell a connection still
      // open from one closed without a reply.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buffer[4096];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A reset counts as closed too: the kernel sends one when a server closes a socket that
      // still has unread input, as the half-sent requests may cause.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// The ways a client holds a place: silent, half a header, a body that stops, and an answered
// request on a connection kept alive.
std::string stall(int port, std::size_t kind) {
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  // Callers pass a running index, so the four kinds take turns and each makes up about a quarter
  // of the clients.
  switch (kind % 4) {
    case 0:
      return "";
    case 1:
      // The blank line that ends the headers is missing.
      return "GET /webdriver/health HTTP/1.1\r\n" + host;
    case 2:
      // Promises 20 bytes and sends 5.
      return "POST /webdriver/execute HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"scr";
    default:
      // A whole request. HTTP/1.1 keeps the connection open by default, so it goes on holding its
      // place after the reply.
      return "GET /webdriver/health HTTP/1.1\r\n" + host + "\r\n";
  }
}

// Connections that wait in the listen backlog of 127.0.0.1:port, not yet accepted.
std::optional<std::size_t> backlog_of(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || local != fmt::format("0100007F:{:04X}", port)) continue;
    // For a listening socket the second number of the queue pair, in hex, is the count of
    // connections waiting to be accepted.
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  // Without a listening socket the result is empty and equals no count, so it is not mistaken for
  // an empty backlog.
  return std::nullopt;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor is open during the walk and is counted too, so the result is one
  // higher than before the call.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// The process's soft descriptor limit lowered for a while.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Lowers and never raises. The hard limit stays as it was, which lets the destructor put the
    // soft one back without privileges.
    lowered.rlim_cur = std::min(soft, saved_.rlim_cur);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// More clients than the bound, under a descriptor limit that an unbounded server would exhaust:
// the bound's worth are served, the rest wait in the backlog, and the process still opens files
// and sockets. A request behind them is answered once they go.
TEST_F(ServerFixture, ClientsPastTheBoundWaitOutsideTheProgramWhoseOtherPartsKeepWorking) {
  start();
  constexpr std::size_t kWaiting = 100;
  // The test's own ends of every connection, the served ones' other ends, and a little room.
  DescriptorLimit limit(open_descriptors() + kMaxConnections + kWaiting + kMaxConnections + 16);
  std::vector<std::unique_ptr<HeldClient>> held;
  for (std::size_t i = 0; i < kMaxConnections + kWaiting; ++i) {
    held.push_back(std::make_unique<HeldClient>(port));
    ASSERT_TRUE(held.back()->connected()) << i;
    ASSERT_TRUE(held.back()->send(stall(port, i)));
  }
  ASSERT_TRUE(wait_until(
      [&] {
        // Each served connection keeps one timer on this clock, so the sleepers count the places
        // taken. Both numbers must match: full places and the rest in the backlog.
        return connection_clock->sleepers() == kMaxConnections && backlog_of(port) == kWaiting;
      },
      30s))
      << connection_clock->sleepers() << " served, " << backlog_of(port).value_or(0) << " waiting";

  // Opening a file and a pair of sockets uses some of the spare room, which shows that the rest of
  // the process can still work.
  int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0);
  int pair[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  for (int fd : {file, pair[0], pair[1]})
    if (fd >= 0) ::close(fd);

  auto reply = later("/webdriver/execute", R"({"script":"return 1"})");
  ASSERT_TRUE(wait_until([&] { return backlog_of(port) == kWaiting + 1; }, 30s));
  // The new request sits in the backlog, so it has not been read and its script can't have been
  // handed over.
  EXPECT_TRUE(window->scripts().empty());
  // Closes each client, which frees the served places and lets the server work through the
  // backlog. The stalled execute bodies were never complete, so the first script to arrive is the
  // one from the request behind them.
  held.clear();
  ASSERT_TRUE(handed_over(1));
  ASSERT_TRUE(callback({id_in(window->scripts().back()), "1", std::nullopt}).ok());
  auto got = reply.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"result":"1"})");
}

// Every way of holding a place ends at the time-out, counted from the connection's last reply or
// its start, and not before; the next client then gets the place.
TEST_F(ServerFixture, StalledConnectionsAreClosedAtTheTimeOutAndTheirPlacesServeOthers) {
  start();
  std::vector<std::unique_ptr<HeldClient>> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(std::make_unique<HeldClient>(port));
    ASSERT_TRUE(held.back()->connected()) << i;
    ASSERT_TRUE(held.back()->send(stall(port, i)));
  }
  // Wait until each place is taken, so that the next client is sure to land in the backlog.
  ASSERT_TRUE(wait_until([&] { return connection_clock->sleepers() == kMaxConnections; }, 30s));
  auto health = std::async(std::launch::async, [&] { return http_get(port, "/webdriver/health"); });
  ASSERT_TRUE(wait_until([&] { return backlog_of(port) == 1u; }, 30s));

  connection_clock->advance(kConnectionTimeout - 1ms);
  // One millisecond before the time-out no place may have been given up, and the waiting client
  // must still have no reply.
  EXPECT_EQ(connection_clock->sleepers(), kMaxConnections);
  EXPECT_EQ(health.wait_for(0s), std::future_status::timeout);
  connection_clock->advance(1ms);
  for (std::size_t i = 0; i < held.size(); ++i) {
    auto got = held[i]->until_closed(30s);
    ASSERT_TRUE(got) << "still open: " << i;
    // Index 3 of each four had a complete request, so its reply comes before the close. The others
    // are closed without a word, not even an error status.
    if (i % 4 == 3)
      EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
    else
      EXPECT_EQ(*got, "") << i;
  }
  EXPECT_EQ(health.get().status, 200);
}

// ---- A real main window under Xvfb.

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
  window.__KESTRUM__.core.invoke('report', { path: location.pathname });
</script></body></html>)HTML";

// The whole path with a real page. The window's main loop runs on the test's own thread, so that
// thread must keep pumping: HTTP calls go to other threads through off_main(), and settle() waits
// for them while the loop runs. Time on the server's side is still virtual.
struct RealWindow : ::testing::Test, fakes::AutomationWindow {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
    // Each path gets the same page, which reports its own path when it loads. That is how the
    // tests see where the window has gone.
    pages.server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html");
    });
    // This and the report key are set before start(), so that the plug-in begins with the virtual
    // clock.
    plugin_clock = clock;
    report_key = "path";
    // start() gives back an error text, and empty means success.
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(open_main("/one"));
  }
  void TearDown() override { stop(); }

  static bool pump(const std::function<bool()>& done) { return fakes::run_loop_until(done); }
  template <class F>
  auto off_main(F f) {
    return std::async(std::launch::async, std::move(f));
  }
  HttpReply settle(std::future<HttpReply> reply) {
    // A plain get() here would stop the main loop, the page could then not run the script, and the
    // reply would never come.
    pump([&] { return reply.wait_for(0s) == std::future_status::ready; });
    return reply.get();
  }
  HttpReply execute(const std::string& body) {
    return settle(
        off_main([this, body] { return http_post_json(port, "/webdriver/execute", body); }));
  }
  std::size_t waiting() {
    auto state = app->try_state<WebdriverState>();
    // Tries the lock without blocking the main loop's thread. A busy lock gives a number that
    // matches no count, and the pump asks again.
    auto guard = state->mutex.try_lock();
    return guard ? state->pending.size() : static_cast<std::size_t>(-1);
  }
};

// Strings come back as they are and other values as their JSON text, so '5' and 5 look the same.
// Code without `return`, or one that returns a function, has no such text and gives an empty
// object. A promise is awaited, and a rejection counts like a throw.
TEST_F(RealWindow, ScriptsRunInThePageAndTheirOutcomesComeBack) {
  struct Case {
    std::string script;
    int status;
    std::string body;
  };
  // The first row reads `_reqId`, which shows that the script runs inside the wrapper and that ids
  // start at req_1. The row with the object that contains itself leaves the body empty, as the
  // wording of that error belongs to the engine.
  const Case cases[] = {
      {"return _reqId", 200, R"({"result":"req_1"})"},
      {"return 1 + 1", 200, R"({"result":"2"})"},
      {"1 + 1", 200, "{}"},
      {"return '5'", 200, R"({"result":"5"})"},
      {"return 5", 200, R"({"result":"5"})"},
      {"return null", 200, R"({"result":"null"})"},
      {"return { a: [1, 'x'] }", 200, R"({"result":"{\"a\":[1,\"x\"]}"})"},
      {"return function () {}", 200, "{}"},
      {"return await new Promise(function (r) { setTimeout(function () { r('later'); }, 20); })",
       200, R"({"result":"later"})"},
      {"throw new Error('m')", 500, R"({"error":"Error: m"})"},
      {"throw null", 500, R"({"error":"Unknown error"})"},
      {"return Promise.reject(new TypeError('t'))", 500, R"({"error":"TypeError: t"})"},
      {"var o = {}; o.o = o; return o", 500, ""},
      {"return location.pathname", 200, R"({"result":"/one"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Built by the JSON library because the scripts contain quotes.
    auto reply = execute(json{{"script", c.script}}.dump());
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(RealWindow, ALateOrMissingReportEndsInATimeOutAndALateCallbackIsRefused) {
  fakes::LogCapture logs;
  // A syntax error makes the whole wrapper unparsable: nothing ever reports.
  auto broken = off_main([this] {
    return http_post_json(port, "/webdriver/execute", R"({"script":"return (","timeout_ms":0})");
  });
  // Waiting for its page: past the connection's own timed reads.
  ASSERT_TRUE(pump([&] { return waiting() == 1 && clock->sleepers() == 1; }));
  clock->advance(2000ms);
  auto got = settle(std::move(broken));
  EXPECT_EQ(got.status, 504);
  EXPECT_EQ(got.body, R"({"error":"Timeout waiting for script execution result"})");

  auto slow = off_main([this] {
    return http_post_json(
        port, "/webdriver/execute",
        R"({"script":"await new Promise(function (r) { setTimeout(r, 200); }); return 1","timeout_ms":0})");
  });
  // The page's 200 ms pass in real time while the server's two seconds pass at once below, so the
  // time-out comes before the report.
  ASSERT_TRUE(pump([&] { return waiting() == 1 && clock->sleepers() == 1; }));
  clock->advance(2000ms);
  EXPECT_EQ(settle(std::move(slow)).status, 504);
  // The page does report in the end, but its id has left the map. It is req_2 because the broken
  // script took req_1.
  EXPECT_TRUE(pump([&] { return logs.contains("Received callback for unknown request: req_2"); }));
}

TEST_F(RealWindow, NavigateAndReloadInterruptWaitingScriptsAndMoveThePage) {
  // Their promises never settle, so only the navigation can end these requests.
  std::vector<std::future<HttpReply>> stuck;
  for (int i = 0; i < 3; ++i)
    stuck.push_back(off_main([this] {
      return http_post_json(port, "/webdriver/execute",
                            R"x({"script":"await new Promise(function () {})"})x");
    }));
  ASSERT_TRUE(pump([&] { return waiting() == 3; }));
  auto moved = settle(off_main([this] {
    return http_post_json(port, "/webdriver/navigate", json{{"url", url("/two")}}.dump());
  }));
  EXPECT_EQ(moved.body, R"({"status":"ok"})");
  for (auto& reply : stuck)
    EXPECT_EQ(settle(std::move(reply)).body, R"({"error":"Navigation interrupted"})");
  // The first report came from /one when the window opened; the second shows that the new page has
  // really loaded and not just that the route replied.
  ASSERT_TRUE(pump([&] { return reports.size() == 2; }));
  EXPECT_EQ(reports.back(), "/two");
  // Scripts work in the new document as well, so the bridge is present again after a navigation.
  EXPECT_EQ(execute(R"({"script":"return location.pathname"})").body, R"({"result":"/two"})");

  auto waiting_one = off_main([this] {
    return http_post_json(port, "/webdriver/execute",
                          R"x({"script":"await new Promise(function () {})"})x");
  });
  ASSERT_TRUE(pump([&] { return waiting() == 1; }));
  auto reloaded =
      settle(off_main([this] { return http_post_json(port, "/webdriver/reload", ""); }));
  EXPECT_EQ(reloaded.body, R"({"status":"ok"})");
  EXPECT_EQ(settle(std::move(waiting_one)).body, R"({"error":"Navigation interrupted"})");
  // A third report proves that the page was loaded anew, and its path that the reload stayed on
  // /two.
  ASSERT_TRUE(pump([&] { return reports.size() == 3; }));
  EXPECT_EQ(reports.back(), "/two");

  // With a real window the screenshot ends in the same text as with the scripted one, so the
  // refusal does not depend on the fake view.
  auto shot = settle(off_main([this] { return http_get(port, "/webdriver/screenshot"); }));
  EXPECT_EQ(shot.status, 500);
  EXPECT_EQ(shot.body, R"({"error":"Native screenshots only supported on macOS"})");
}

}  // namespace
}  // namespace desktop::plugins::webdriver
