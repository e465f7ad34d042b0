/*
 * Serves a page whose script calls three commands one after another, posts each answer to /report
 * and finally posts "loaded". The /report handler stores answers by name under the mutex and wakes
 * wait_for(); /reports returns the whole map. The constructor registers the handlers and binds
 * before the listening thread starts, and the destructor stops the server so that the thread can
 * be joined.
 */
#include "fakes/fake_web_page.h"

#include <httplib.h>

namespace desktop::fakes {
namespace {

// Calls one built command, one whose subsystem is not built, and one that is not a command.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Fake web application</title></head>
<body style="font-family:sans-serif">
<h1>Fake web application</h1>
<pre id="answers"></pre>
<script>
  function report(name, answer) {
    document.getElementById('answers').textContent += name + ': ' + JSON.stringify(answer) + '\n';
    return fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                              body: JSON.stringify({ name: name, answer: answer }) });
  }
  function call(command, args) {
    var bridge = window.__KESTRUM__;
    if (!bridge) return report(command, { ok: false, value: 'no global interface' });
    return bridge.core.invoke(command, args).then(
      function (value) { return report(command, { ok: true, value: value }); },
      function (error) { return report(command, { ok: false, value: error }); });
  }
  call('get_capture_state', {})
    .then(function () { return call('get_version', {}); })
    .then(function () { return call('no_such_command', {}); })
    .then(function () { return report('loaded', { ok: true, value: location.href }); });
</script>
</body></html>)HTML";

}  // namespace

FakeWebPage::FakeWebPage(int port) : server_(std::make_unique<httplib::Server>()) {
  server_->set_default_headers({{"Cache-Control", "no-store"}});
  // Each connection closes after one request, so an idle browser connection does not hold a server
  // worker.
  server_->set_keep_alive_max_count(1);
  server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html");
  });
  server_->Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so gets the 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      res.status = 400;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // A repeated name overwrites the earlier answer. A report without "answer" is stored as null
      // and still satisfies wait_for().
      reports_[body["name"].get<std::string>()] = body.value("answer", nlohmann::json());
    }
    changed_.notify_all();
    res.set_content("{}", "application/json");
  });
  server_->Get("/reports", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(reports().dump(), "application/json");
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // A failed bind leaves port_ at zero or below in both branches: no thread starts and listening()
  // is false.
  if (port_ > 0) thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeWebPage::~FakeWebPage() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<nlohmann::json> FakeWebPage::wait_for(const std::string& name,
                                                    std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any waiting, so a report that came in earlier is returned at
  // once.
  if (!changed_.wait_for(lock, timeout, [&] { return reports_.count(name) > 0; }))
    return std::nullopt;
  return reports_.at(name);
}

nlohmann::json FakeWebPage::reports() const {
  std::lock_guard lock(mutex_);
  return nlohmann::json(reports_);
}

}  // namespace desktop::fakes
