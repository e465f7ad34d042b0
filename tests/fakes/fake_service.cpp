/*
 * Runs an HTTP server on a background thread and answers each request from rules that tests can
 * change while it runs. A request is recorded, kept waiting while the service is on hold, matched
 * against the rules, delayed if asked, and then sent whole, cut short or with a pause in the
 * middle. Server workers and test threads share one state block under one mutex, and one condition
 * variable wakes both held workers and waiting tests. The built-in page polls for queued commands
 * and posts its answers back, which is how a test drives code inside the web view. start() must
 * succeed before port() or origin() is useful, and stop() releases waiting workers before it joins
 * the thread.
 */
#include "fakes/fake_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <httplib.h>

#include "runtime/ascii.h"

namespace desktop::fakes {

namespace {

// The pieces are views into `path`, so they must not outlive it. A leading slash gives an empty
// first piece: "/users/me" becomes "", "users", "me".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    // On the last piece `slash` is npos, so the count is oversized and substr cuts it at the end
    // of the path.
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool path_matches(std::string_view pattern, std::string_view path) {
  auto want = segments(pattern), got = segments(path);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (want[i] != "*" && want[i] != got[i]) return false;
  return true;
}

// One rule: which request it applies to and what it answers. The same type serves the one-time,
// the lasting and the default answers.
struct Scripted {
  std::string method;
  std::string path;
  Reply reply;
  // `api_path` comes without the "/api" prefix, and the method is compared exactly, case included.
  bool matches(const RecordedRequest& r, std::string_view api_path) const {
    return method == r.method && path_matches(path, api_path);
  }
};

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// What the service answers when nothing is scripted: enough for the program to run against.
std::vector<Scripted> default_api() {
  const std::string profile = R"({"id":"user-1","ref":"u1","email":"user@example.test",)"
                              R"("email_aliases":[],"name":"Test User","phone_number":null,)"
                              R"("phone_number_verified":null,"sms_opt_in":null,)"
                              R"("badge_status":null,"created_at":"2026-01-01T00:00:00Z",)"
                              R"("updated_at":"2026-01-01T00:00:00Z","provider":"email",)"
                              R"("profile_image_url":null,"workspace":{"id":"ws-1",)"
                              R"("name":"Test Workspace","plan_type":"team","role":"owner"},)"
                              R"("feature_flags":{"pelda_notifications_enabled":1}})";
  // The list is searched from the front and the first match wins. Two rules may share a path when
  // their methods differ, as the POST and PATCH rules for the transcript do.
  return {
      {"GET", "/users/me", json_reply(200, profile)},
      {"GET", "/users/me/preferences",
       json_reply(200, R"({"pelda_enabled":true,"enable_in_app_notifications":true,)"
                       R"("notify_on_task_assignment":true})")},
      {"POST", "/workspaces/credits/validate", json_reply(200, "{}")},
      {"POST", "/meetings", json_reply(201, R"({"id":"meeting-1"})")},
      {"PATCH", "/meetings/*/end", json_reply(200, "{}")},
      {"POST", "/meetings/*/transcript", json_reply(201, R"({"capture_primary":true})")},
      {"PATCH", "/meetings/*/transcript", json_reply(200, R"({"capture_primary":true})")},
      {"GET", "/auth/transcription/token",
       json_reply(200, R"({"access_token":"fake-transcription-token"})")},
      {"POST", "/logs/app", json_reply(200, "{}")},
      // Nothing newer is offered unless a test scripts a manifest.
      {"GET", "/update/*/*/*", json_reply(204, "")},
      {"GET", "/workflow-attention",
       json_reply(200, R"({"total":0,"agentic_count":0,"handoff_count":0})")},
  };
}

// It has no trailing slash, so cutting it off leaves the leading one that the rule paths start
// with: "/api/users/me" becomes "/users/me".
constexpr std::string_view kApiPrefix = "/api";
// Where the page asks for the next queued command; it asks often, so these are not recorded.
constexpr std::string_view kNextForPage = "/page/next";

// Calls one built command, one whose subsystem is not built, and one that is not a command. The
// text sits in "root" so that the blank-screen check sees a rendered app.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Fake web application</title></head>
<body style="font-family:sans-serif">
<div id="root">
<h1>Fake web application</h1>
<pre id="answers"></pre>
</div>
<script>
  // A loaded test machine can drop a connection; a lost report would fail the test.
  function post(body, tries) {
    return fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                              body: body })
      .then(function (r) { if (!r.ok) throw new Error('status ' + r.status); })
      .catch(function (e) {
        if (tries <= 1) throw e;
        return new Promise(function (done) { setTimeout(done, 300); })
          .then(function () { return post(body, tries - 1); });
      });
  }
  function report(name, answer) {
    document.getElementById('answers').textContent += name + ': ' + JSON.stringify(answer) + '\n';
    return post(JSON.stringify({ name: name, answer: answer }), 10);
  }
  function call(command, args, name) {
    name = name || command;
    var bridge = window.__KESTRUM__;
    if (!bridge) return report(name, { ok: false, value: 'no global interface' });
    return bridge.core.invoke(command, args).then(
      function (value) { return report(name, { ok: true, value: value }); },
      function (error) { return report(name, { ok: false, value: error }); });
  }
  // Registered first, so that the start-up update check (5 s after launch) finds a listener.
  if (window.__KESTRUM__) {
    window.__KESTRUM__.event.listen('desktop_update_available', function (e) {
      report('desktop_update_available', { ok: true, value: e.payload });
    });
  }
  // Then what the test queues, asked for a few times a second.
  var events = {};
  function run(next) {
    if (!next.listen) return call(next.command, next.args, next.name);
    events[next.listen] = [];
    return window.__KESTRUM__.event.listen(next.listen, function (e) {
      events[next.listen].push(e.payload);
      report('event:' + next.listen, { ok: true, value: events[next.listen] });
    }).then(function () { return report(next.name, { ok: true, value: null }); });
  }
  function poll() {
    fetch('/page/next', { cache: 'no-store' })
      .then(function (r) { return r.status === 200 ? r.json() : null; })
      .then(function (next) { return next && run(next); })
      .catch(function () {})
      .then(function () { setTimeout(poll, 200); });
  }
  call('get_capture_state', {})
    .then(function () { return call('trigger_update', {}); })
    .then(function () { return call('no_such_command', {}); })
    .then(function () { return report('loaded', { ok: true, value: location.href }); })
    .then(runSteps)
    .then(poll, poll);
  // Further calls a test asks for at "/page-steps": [{"command", "args", "channel"}], where
  // "channel" names the argument that gets a channel; its messages are reported as "channel".
  function runSteps() {
    return fetch('/page-steps').then(function (r) { return r.ok ? r.json() : []; })
      .then(function (steps) {
        var messages = [];
        window.addEventListener('desktop-ipc:channel', function (e) {
          var m = JSON.parse(e.detail);
          if (m.id !== 1) return;
          messages.push(m.message);
          report('channel', { ok: true, value: messages.slice() });
        });
        return steps.reduce(function (done, step) {
          return done.then(function () {
            var args = step.args || {};
            if (step.channel) args[step.channel] = '__CHANNEL__:1';
            return call(step.command, args);
          });
        }, Promise.resolve());
      }, function () {});
  }
</script>
</body></html>)HTML";

// Pages are never cached, so every load (a retry too) reaches the service.
Reply page_reply(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Only the argument needs lowering, because Impl::handle() already stored the names in lower
  // case.
  auto key = runtime::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  auto key = runtime::ascii_lower(name);
  // Repeated headers are kept as separate entries, so a test can tell a header sent twice from one
  // sent once.
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; }));
}

// `mutex` guards the fields declared below it, which server workers and test threads both touch.
// `server`, `thread` and `port` are handled by start() and stop() outside that lock.
struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Shared by held workers, delayed workers and waiting tests. Each waiter checks its own
  // condition again after waking, so changes are announced with notify_all; notify_one could wake
  // the wrong waiter.
  mutable std::condition_variable changed;
  bool stopping = false;
  bool holding = false;
  std::chrono::milliseconds extra_delay{0};
  std::vector<RecordedRequest> recorded;
  // Keeps request numbers stable across clears. After 3 requests and a clear, the next request is
  // number 3 and sits at index 3 - 3 = 0 of `recorded`.
  std::size_t cleared = 0;  // requests recorded before the last clear_requests()
  // Searched oldest first and used up on a match, so two answers queued for the same path are
  // given in the order they were added.
  std::deque<Scripted> once;
  std::vector<Scripted> scripted;
  std::vector<Scripted> defaults = default_api();
  std::vector<std::tuple<std::string, std::string, Handler>> routes;
  // Holds the latest answer under each name; a second report with the same name replaces the
  // first.
  std::map<std::string, nlohmann::json> page_reports;
  std::deque<nlohmann::json> for_page;
  std::string page_html;
  std::string session_token;

  // The web application's own paths; called with the lock held.
  std::optional<Reply> page(const RecordedRequest& r) {
    // The library passes HEAD requests to the GET handlers, so both methods arrive here.
    bool get = r.method == "GET" || r.method == "HEAD";
    if (get && r.path == "/") {
      auto reply = page_reply(200, page_html.empty() ? std::string(kPage) : page_html,
                              "text/html; charset=utf-8");
      if (!session_token.empty())
        reply.headers.emplace_back("Set-Cookie", "kestrumToken=" + session_token + "; Path=/");
      return reply;
    }
    if (get && r.path == kNextForPage) {
      // The page's script parses only a 200 answer, so a 204 just makes it ask again after its 200
      // ms pause.
      if (for_page.empty()) return page_reply(204, "", "application/json");
      // Taken off the queue as it is handed out, so no second poll gets the same command.
      auto next = std::move(for_page.front());
      for_page.pop_front();
      return page_reply(200, next.dump(), "application/json");
    }
    if (get && r.path == "/reports")
      return page_reply(200, nlohmann::json(page_reports).dump(), "application/json");
    if (r.method == "POST" && r.path == "/report") {
      // With exceptions off, bad JSON yields a discarded value. That is not an object, so it falls
      // into the 400 answer below instead of throwing in a server worker.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
        return json_reply(400, R"({"error":"a report needs a name"})");
      // A report without an "answer" is stored as null, so wait_for() still sees that its name
      // arrived.
      page_reports[body["name"].get<std::string>()] = body.value("answer", nlohmann::json());
      changed.notify_all();
      return json_reply(200, "{}");
    }
    // Not one of the page's paths, so answer() goes on to the default API answers.
    return std::nullopt;
  }

  // Picks the reply in a fixed order: one-time scripts, lasting scripts, routes, the page's own
  // paths, defaults, then 404. It takes the lock itself, so the caller must not hold it.
  Reply answer(const RecordedRequest& r) {
    std::unique_lock lock(mutex);
    std::string_view path = r.path;
    if (path.starts_with(kApiPrefix)) {
      auto api_path = path.substr(kApiPrefix.size());
      auto hit = std::find_if(once.begin(), once.end(),
                              [&](const Scripted& s) { return s.matches(r, api_path); });
      if (hit != once.end()) {
        // Copied before the erase, which destroys the entry that `hit` points to.
        Reply reply = hit->reply;
        once.erase(hit);
        return reply;
      }
      // Searched from the newest, so scripting a path again overrides the earlier answer without
      // clear_scripts().
      for (auto it = scripted.rbegin(); it != scripted.rend(); ++it)
        if (it->matches(r, api_path)) return it->reply;
    }
    // Routes are tried in the order they were added, and the first matching prefix wins. A broad
    // prefix added early therefore hides a longer one added later.
    for (const auto& [method, prefix, handler] : routes) {
      if (method == r.method && path.starts_with(prefix)) {
        // The handler runs without the lock, so it can be slow or call back into the service, for
        // example script(), without a deadlock. The copy stays valid even if route() grows the
        // vector meanwhile.
        auto h = handler;
        lock.unlock();
        return h(r);
      }
    }
    if (auto reply = page(r)) return *reply;
    // The defaults come after the routes, so a route whose prefix lies under "/api" replaces them.
    if (path.starts_with(kApiPrefix)) {
      auto api_path = path.substr(kApiPrefix.size());
      for (const auto& d : defaults)
        if (d.matches(r, api_path)) return d.reply;
    }
    return json_reply(404, R"({"error":"not found"})");
  }

  // Runs on the server's worker threads, so several calls can be in progress at once. Each one
  // takes the lock in short stretches and never while it runs a route handler.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    // Without a '?' find returns npos and the whole target is the path.
    r.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [name, value] : req.headers)
      r.headers.emplace_back(runtime::ascii_lower(name), value);
    r.body = req.body;
    // The request's number, counted over all clears. It stays empty for the page's polls, which
    // have no record to update.
    std::optional<std::size_t> at;
    {
      std::unique_lock lock(mutex);
      if (r.path != kNextForPage) {
        at = cleared + recorded.size();
        recorded.push_back(r);
      }
      // Announced before the hold, so wait_for_requests() returns even while the request is kept
      // unanswered.
      changed.notify_all();
      // `stopping` also ends the wait; otherwise stop() would wait forever for a worker that is
      // still held.
      changed.wait(lock, [&] { return !holding || stopping; });
    }

    // Chosen only after the hold ends, so a script added while a request is held still applies to
    // it.
    Reply reply = answer(r);
    std::unique_lock lock(mutex);
    auto delay = reply.delay + extra_delay;
    // The wait ends early only for `stopping`. Other notifications wake it, but the predicate
    // sends it back to wait for the rest of the delay.
    if (delay.count() > 0) changed.wait_for(lock, delay, [&] { return stopping; });
    // The record may have been cleared during the hold or delay. Request 2 after a clear that set
    // `cleared` to 3 fails the first test and is skipped; request 4 updates index 1, if it is
    // there.
    if (at && !stopping && *at >= cleared && *at - cleared < recorded.size()) {
      // Set before the reply is written to the socket, so a test can see the status slightly
      // before the client has the answer.
      recorded[*at - cleared].answered = reply.status;
      changed.notify_all();
    }
    lock.unlock();
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.cut_body) {
      // The library calls the provider after this function has returned and `reply` is gone, so
      // the lambda shares ownership of the text.
      auto body = std::make_shared<std::string>(reply.body);
      // The announced length is 64 bytes more than the body has. The first call sends the real
      // text, and the next one finds offset equal to the size and returns false, which makes the
      // library drop the connection.
      res.set_content_provider(body->size() + 64, reply.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < body->size())
                                   sink.write(body->data() + offset, body->size() - offset);
                                 return offset < body->size();
                               });
    } else if (reply.pause_in_body.count() > 0) {
      auto body = std::make_shared<std::string>(reply.body);
      res.set_content_provider(body->size(), reply.content_type,
                               [body, pause = reply.pause_in_body](std::size_t offset, std::size_t,
                                                                   httplib::DataSink& sink) {
                                 // A body of 10 bytes goes out as bytes 0 to 4, then the pause,
                                 // then 5 to 9. A single byte gives half = 0, so it is sent at
                                 // once without a pause.
                                 const std::size_t half = body->size() / 2;
                                 if (offset == half && half > 0) std::this_thread::sleep_for(pause);
                                 const std::size_t end = offset < half ? half : body->size();
                                 sink.write(body->data() + offset, end - offset);
                                 return true;
                               });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  // The handler reaches the state through `this`, which stays valid because the service can be
  // neither copied nor moved.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  // Each method gets one catch-all pattern, because the choice of answer is made in Impl::answer()
  // and not by the library's routing.
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", handler);
  // Small answers go out at once, and stop() never waits on an idle kept-alive connection
  // (one request per connection).
  impl_->server.set_tcp_nodelay(true);
  impl_->server.set_keep_alive_max_count(1);
  // The library's default shares the port with any other listener (SO_REUSEPORT); a second
  // service on the local port must fail to bind instead of taking half the requests.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    // SO_REUSEADDR still lets a service bind its port again soon after a stop, while old
    // connections linger in the system.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

FakeService::~FakeService() {
  // The thread uses `impl_`, so it must be joined before that is destroyed; destroying a joinable
  // std::thread would also end the process.
  stop();
}

bool FakeService::start(int port) {
  // A second call while running changes nothing and reports success, whatever port it asks for.
  if (impl_->thread.joinable()) return true;
  {
    std::lock_guard lock(impl_->mutex);
    // Clears what an earlier stop() left behind; otherwise holds and delays would end at once.
    impl_->stopping = false;
  }
  if (port == 0) {
    // Binding happens on the caller's thread, before the listener starts, so a failure can be
    // returned as false.
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) return false;
  } else {
    if (!impl_->server.bind_to_port("127.0.0.1", port)) return false;
    impl_->port = port;
  }
  impl_->thread = std::thread([this] {
    // A client that gave up must not kill the process when the answer goes out: the server's
    // workers, started from here, inherit the mask and see EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Blocks this thread until stop() ends the server.
    impl_->server.listen_after_bind();
  });
  // stop() is a no-op until the listener runs, so do not hand out a half-started service.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void FakeService::stop() {
  // Makes stop() harmless before start() and on a second call, which the destructor relies on.
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    // The order matters: set the flag, wake the held and delayed workers, stop the server, then
    // join. Joining first would wait for workers that nothing has released.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

int FakeService::port() const {
  // Stays 0 until start() has bound a port, and with it origin() and api_base() are of no use
  // before then.
  return impl_->port;
}

std::string FakeService::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeService::api_base() const {
  return origin() + std::string(kApiPrefix);
}

void FakeService::script(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  // Added at the end, where answer() looks first. Earlier rules for the same path stay in the list
  // but are hidden.
  impl_->scripted.push_back({std::move(method), std::move(path), std::move(reply)});
}

void FakeService::script_once(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->once.push_back({std::move(method), std::move(path), std::move(reply)});
}

void FakeService::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  // Removes only the scripted answers. Routes, the page, the session token, the extra delay and
  // the defaults stay as they are.
  impl_->once.clear();
  impl_->scripted.clear();
}

void FakeService::delay_all(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  // Read after a request's answer is chosen, so it also applies to requests still on hold, but not
  // to those already waiting out a delay.
  impl_->extra_delay = delay;
}

void FakeService::hold(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->holding = on;
  }
  // Turning the hold off needs this wake-up, since held workers look at `holding` again only when
  // notified.
  impl_->changed.notify_all();
}

void FakeService::set_page(std::string html) {
  std::lock_guard lock(impl_->mutex);
  impl_->page_html = std::move(html);
}

void FakeService::sign_in(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->session_token = std::move(token);
}

void FakeService::route(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Routes have no counterpart to clear_scripts(); once added, they last as long as the service.
  impl_->routes.emplace_back(std::move(method), std::move(prefix), std::move(handler));
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the test can go through it while workers keep recording.
  return impl_->recorded;
}

std::optional<RecordedRequest> FakeService::last_request() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->recorded.empty()) return std::nullopt;
  // The newest by arrival, so its `answered` may still be empty.
  return impl_->recorded.back();
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts only what was recorded since the last clear_requests(). The result is false if the
  // timeout passes first.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

std::optional<RecordedRequest> FakeService::wait_for_request(
    std::string_view method, std::string_view path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  std::optional<RecordedRequest> found;
  // The predicate runs once before any waiting, so a request that has already arrived is found at
  // once. The earliest match wins, and its copy shows `answered` as it was at that moment.
  impl_->changed.wait_for(lock, timeout, [&] {
    for (const auto& r : impl_->recorded)
      if (r.method == method && r.path == path) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Must come before the clear, while the size is still known. Requests in progress compare their
  // number with `cleared` to notice that their record is gone.
  impl_->cleared += impl_->recorded.size();
  impl_->recorded.clear();
}

std::optional<nlohmann::json> FakeService::wait_for(const std::string& name,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // A report left from an earlier step satisfies this at once, so a test that uses a name again
  // should call clear_reports() first.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->page_reports.count(name) > 0; }))
    return std::nullopt;
  return impl_->page_reports.at(name);
}

void FakeService::queue_command(std::string name, std::string command, nlohmann::json args) {
  std::lock_guard lock(impl_->mutex);
  // A braced list of pairs with string keys becomes a JSON object. Commands and listens share this
  // queue, so the page gets them in the order they were queued.
  impl_->for_page.push_back(
      {{"name", std::move(name)}, {"command", std::move(command)}, {"args", std::move(args)}});
}

void FakeService::queue_listen(std::string name, std::string event) {
  std::lock_guard lock(impl_->mutex);
  // The page's script tells this entry from a command by its "listen" key, and reports `name` only
  // after the listener is registered.
  impl_->for_page.push_back({{"name", std::move(name)}, {"listen", std::move(event)}});
}

nlohmann::json FakeService::reports() const {
  std::lock_guard lock(impl_->mutex);
  // The map turns into one JSON object with the report names as keys, in sorted order.
  return nlohmann::json(impl_->page_reports);
}

void FakeService::clear_reports() {
  std::lock_guard lock(impl_->mutex);
  // Clears only the service's side. The page keeps its own list of payloads for each event, so the
  // next "event:" report again includes the earlier ones.
  impl_->page_reports.clear();
}

}  // namespace desktop::fakes
