// The loopback stand-in for the cloud service. It answers the REST API under "/api" with
// plausible defaults, lets a test script any answer (status, body, headers, delay, a body cut
// short), and records every request it received. It also serves a small web application at "/"
// whose page calls commands through the global interface and posts each answer back to
// "/report", where tests read them; once loaded, it also runs the commands a test queues and
// reports the events it was asked to listen for. Later routes (streams, updates) plug in with
// `route`. Runs in-process (tests) or as the program `fake_service PORT`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

namespace desktop::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: percent-encoding and query kept
  std::string path;    // `target` without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The status it was answered with; none while unanswered (held, delayed) and when it never was.
  std::optional<int> answered;

  // The first value of a header (name in any case), none when absent.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before answering
  bool cut_body = false;               // announce a longer body than sent, then drop the connection
  std::chrono::milliseconds pause_in_body{0};  // waited after the first half of the body
};

class FakeService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Listens on 127.0.0.1; port 0 picks a free port. False when the port cannot be bound (also
  // when another service holds it).
  bool start(int port = 0);
  void stop();
  int port() const;
  std::string origin() const;    // "http://127.0.0.1:PORT"
  std::string api_base() const;  // origin() + "/api"

  // Every later request with this method and API path (under "/api", e.g. "/users/me") gets
  // `reply`. A "*" segment in `path` matches any one raw path segment.
  void script(std::string method, std::string path, Reply reply);
  // Only the next matching request gets `reply`; queued answers go before scripted ones.
  void script_once(std::string method, std::string path, Reply reply);
  void clear_scripts();

  // Adds `delay` before every answer, scripted or not (0 to stop).
  void delay_all(std::chrono::milliseconds delay);

  // The web application's page at "/" from now on (the built-in one until called).
  void set_page(std::string html);

  // The page at "/" sets the session cookie "kestrumToken" to `token` from now on, as the web
  // application does once signed in.
  void sign_in(std::string token);

  // Serves requests whose full path (not under "/api") starts with `prefix`; scripts still win.
  void route(std::string method, std::string prefix, Handler handler);

  // While on, every request is recorded and then left unanswered until hold(false) (it is then
  // answered as usual) or stop(): the service looks reachable but never answers.
  void hold(bool on);

  std::vector<RecordedRequest> requests() const;
  std::optional<RecordedRequest> last_request() const;
  // Waits until at least `count` requests were recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits for a recorded request with this method and full path (query aside).
  std::optional<RecordedRequest> wait_for_request(std::string_view method, std::string_view path,
                                                  std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Waits until the page reported `name`; its {"ok", "value"} answer.
  std::optional<nlohmann::json> wait_for(const std::string& name,
                                         std::chrono::milliseconds timeout) const;
  // Once loaded, the built-in page calls `command` with `args` and reports the answer as `name`.
  void queue_command(std::string name, std::string command,
                     nlohmann::json args = nlohmann::json::object());
  // The built-in page listens for `event` (reporting `name` once it does) and reports every
  // payload received so far, in order, as "event:" + event.
  void queue_listen(std::string name, std::string event);

  // Every report so far, by name (also served at GET "/reports").
  nlohmann::json reports() const;
  void clear_reports();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::fakes
