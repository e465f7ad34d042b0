#include "plugins/webdriver/server.h"

#include <atomic>
#include <cerrno>
#include <utility>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "plugins/webdriver/handlers.h"
#include "plugins/webdriver/request_reader.h"
#include "runtime/ascii.h"
#include "runtime/log.h"
#include "runtime/watch.h"
#include "runtime/within.h"

namespace desktop::plugins::webdriver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "desktop_lib::plugins::webdriver::server";
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The connections being served, and the word to the accept loop that one has ended.
struct Connections {
  std::shared_ptr<runtime::Clock> clock;
  std::atomic<std::size_t> live{0};
  runtime::WatchSender<std::uint64_t> ended{0};  // each send wakes; the value means nothing
};

// A served connection's place, given back when its session ends or never starts.
class Place {
 public:
  explicit Place(std::shared_ptr<Connections> connections) : connections_(std::move(connections)) {
    connections_->live.fetch_add(1);
  }
  Place(Place&&) noexcept = default;
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (!connections_) return;
    connections_->live.fetch_sub(1);
    connections_->ended.send(0);
  }
  runtime::Clock& clock() const { return *connections_->clock; }

 private:
  std::shared_ptr<Connections> connections_;
};

// A read or write of the connection, or nothing when it is not done within the limit.
template <class T>
asio::awaitable<std::optional<T>> in_time(asio::awaitable<T> transfer, runtime::Clock& clock) {
  return runtime::within(std::move(transfer), clock, kConnectionTimeout);
}

enum class Route { health, execute, screenshot, navigate, reload };

struct RouteEntry {
  std::string_view path;
  http::verb method;
  Route route;
};

constexpr RouteEntry kRoutes[] = {
    {"/webdriver/health", http::verb::get, Route::health},
    {"/webdriver/execute", http::verb::post, Route::execute},
    {"/webdriver/screenshot", http::verb::get, Route::screenshot},
    {"/webdriver/navigate", http::verb::post, Route::navigate},
    {"/webdriver/reload", http::verb::post, Route::reload},
};

const RouteEntry* find_route(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& entry : kRoutes)
    if (entry.path == path) return &entry;
  return nullptr;
}

Response reply_of(unsigned version, unsigned status) {
  Response res;
  res.version(version);
  res.result(status);
  return res;
}

Response json_reply(unsigned version, const Reply& reply) {
  Response res = reply_of(version, reply.status);
  res.set(http::field::content_type, "application/json");
  res.body() = to_json(reply.body);
  return res;
}

Response text_reply(unsigned version, const Refusal& refusal) {
  Response res = reply_of(version, refusal.status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = refusal.text;
  return res;
}

void add_cors(Response& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::vary,
          "origin, access-control-request-method, access-control-request-headers");
}

Response preflight(unsigned version) {
  Response res = reply_of(version, 200);
  res.set(http::field::access_control_allow_methods, "GET,POST,OPTIONS");
  res.set(http::field::access_control_allow_headers, "content-type");
  return res;
}

bool is_loopback_name(std::string_view host) {
  std::string lower = runtime::ascii_lower(host);
  return lower == "127.0.0.1" || lower == "localhost";
}

bool is_port(std::string_view digits) {
  return !digits.empty() && digits.size() <= 5 &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// "127.0.0.1:PORT" or "localhost:PORT" with this server's own port: a page that rebinds a name
// of its own to loopback still sends that name.
bool host_allowed(std::string_view host, std::uint16_t port) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto digits = host.substr(colon + 1);
  return is_loopback_name(host.substr(0, colon)) && is_port(digits) &&
         std::stoul(std::string(digits)) == port;
}

// http://127.0.0.1 or http://localhost, on any port.
bool origin_allowed(std::string_view origin) {
  std::string lower = runtime::ascii_lower(origin);
  constexpr std::string_view scheme = "http://";
  if (!lower.starts_with(scheme)) return false;
  std::string_view rest = std::string_view(lower).substr(scheme.size());
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && !is_port(rest.substr(colon + 1))) return false;
  return is_loopback_name(rest.substr(0, colon));
}

// Only tools on this machine may drive the page: a web page elsewhere in the user's browser
// would otherwise post scripts here and read the answers.
std::optional<Response> refuse_peer(const Request& req, std::uint16_t port) {
  auto refused = [&req](std::string text) {
    Reply reply{403, {}};
    reply.body.error = std::move(text);
    return json_reply(req.version(), reply);
  };
  if (req.count(http::field::host) != 1 || !host_allowed(req[http::field::host], port))
    return refused("Host not allowed");
  if (req.count(http::field::origin) > 1) return refused("Origin not allowed");
  if (auto it = req.find(http::field::origin); it != req.end() && !origin_allowed(it->value()))
    return refused("Origin not allowed");
  return std::nullopt;
}

std::optional<std::string_view> content_type(const Request& req) {
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value());
}

// Reads the rest of the connection while a route waits, so that a client that goes away ends
// the wait (and frees its request) at once. Bytes of a next request are kept.
asio::awaitable<void> watch_peer(tcp::socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    auto reading = socket.async_read_some(buffer.prepare(4096), kUse);
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return;
    buffer.commit(n);
    if (buffer.size() > kMaxBodyBytes) co_return;
  }
}

// The body of a JSON route, or the refusal to send instead. Reads nothing for a refused type.
// Nothing when the client takes longer than the connection's limit: the connection is closed.
asio::awaitable<std::optional<Result<std::string, Refusal>>> read_json_body(
    tcp::socket& socket, beast::flat_buffer& buffer,
    http::request_parser<http::string_body>& parser, runtime::Clock& clock) {
  const Request& req = parser.get();
  if (auto refused = check_json_content_type(content_type(req))) co_return Err(*refused);
  if (auto length = parser.content_length(); length && *length > kMaxBodyBytes)
    co_return Err(body_too_long());
  if (!parser.is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, req.version()};
    auto writing = in_time(http::async_write(socket, go_on, kUse), clock);
    auto written = co_await std::move(writing);
    if (!written) co_return std::nullopt;
    if (auto [ec, n] = *written; ec) co_return Err(body_unreadable(ec.message()));
  }
  parser.body_limit(kMaxBodyBytes);
  auto reading = in_time(http::async_read(socket, buffer, parser, kUse), clock);
  auto read = co_await std::move(reading);
  if (!read) co_return std::nullopt;
  auto [ec, n] = *read;
  if (ec == http::error::body_limit) co_return Err(body_too_long());
  if (ec) co_return Err(body_unreadable(ec.message()));
  co_return std::move(parser.get().body());
}

// The reply to one request; nullopt when the client went away while it waited, or sent its body
// too slowly.
asio::awaitable<std::optional<Response>> answer(ServerState& state, tcp::socket& socket,
                                                beast::flat_buffer& buffer,
                                                http::request_parser<http::string_body>& parser,
                                                runtime::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const Request& req = parser.get();
  const unsigned version = req.version();
  if (auto refused = refuse_peer(req, state.port)) co_return std::move(*refused);
  if (req.method() == http::verb::options) {
    Response res = preflight(version);
    add_cors(res);
    co_return res;
  }
  const RouteEntry* entry = find_route(req.target());
  Response res;
  if (!entry) {
    res = reply_of(version, 404);
  } else if (req.method() != entry->method) {
    res = reply_of(version, 405);
    res.set(http::field::allow, entry->method == http::verb::get ? "GET" : "POST");
  } else if (entry->route == Route::health) {
    res = json_reply(version, webdriver_health(state));
  } else if (entry->route == Route::screenshot) {
    auto capturing = webdriver_screenshot(state);
    Reply reply = co_await std::move(capturing);
    res = json_reply(version, reply);
  } else if (entry->route == Route::reload) {
    auto reloading = webdriver_reload(state);
    Reply reply = co_await std::move(reloading);
    res = json_reply(version, reply);
  } else {
    auto reading = read_json_body(socket, buffer, parser, clock);
    auto read = co_await std::move(reading);
    if (!read) co_return std::nullopt;
    auto& body = *read;
    if (!body) {
      res = text_reply(version, body.error());
    } else if (entry->route == Route::navigate) {
      auto request = parse_navigate_request(*body);
      if (!request) {
        res = text_reply(version, request.error());
      } else {
        auto navigating = webdriver_navigate(state, std::move(request).value());
        Reply reply = co_await std::move(navigating);
        res = json_reply(version, reply);
      }
    } else {
      auto request = parse_execute_request(*body);
      if (!request) {
        res = text_reply(version, request.error());
      } else {
        auto running = webdriver_execute(state, std::move(request).value());
        auto watching = watch_peer(socket, buffer);
        auto either = std::move(running) || std::move(watching);
        auto outcome = co_await std::move(either);
        if (outcome.index() == 1) co_return std::nullopt;
        res = json_reply(version, std::get<0>(outcome));
      }
    }
  }
  add_cors(res);
  co_return res;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<ServerState> state, Place place) {
  runtime::Clock& clock = place.clock();
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // each route sets its own before reading a body
    // The limit runs from the end of the last reply: it bounds both a kept-alive connection's
    // idle time and a header sent slowly.
    auto reading = in_time(http::async_read_header(socket, buffer, parser, kUse), clock);
    auto read = co_await std::move(reading);
    if (!read || std::get<0>(*read)) break;
    bool keep = parser.get().keep_alive();
    auto answering = answer(*state, socket, buffer, parser, clock);
    auto res = co_await std::move(answering);
    if (!res) break;
    // A body left unread would be taken for the next request.
    if (!parser.is_done()) keep = false;
    res->keep_alive(keep);
    res->prepare_payload();
    auto writing = in_time(http::async_write(socket, *res, kUse), clock);
    auto written = co_await std::move(writing);
    if (!written || std::get<0>(*written) || !keep) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve(tcp::acceptor& listener, std::shared_ptr<ServerState> state,
                            const ServerOptions& options) {
  auto connections = std::make_shared<Connections>();
  connections->clock = options.connection_clock ? options.connection_clock : options.clock;
  auto room = connections->ended.subscribe();
  for (;;) {
    // At the bound, later clients wait in the backlog: accepting them would spend a descriptor
    // on each, and enough of them would leave the rest of the program none.
    while (connections->live.load() >= kMaxConnections) {
      auto waiting = room.changed();
      co_await std::move(waiting);
    }
    // Accepted close-on-exec, as the listening socket is: Asio's own accept leaves it off.
    auto ready = listener.async_wait(tcp::acceptor::wait_read, kUse);
    auto [ec] = co_await std::move(ready);
    tcp::socket socket(asio::make_strand(options.executor));
    if (!ec) {
      int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR))
        continue;
      if (fd < 0)
        ec.assign(errno, boost::system::system_category());
      else if (socket.assign(tcp::v4(), fd, ec); ec)
        ::close(fd);
    }
    if (ec == asio::error::operation_aborted) {
      log::error(kTarget, "HTTP server error: {}", ec.message());
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: let the moment pass instead of spinning.
      auto pausing = options.clock->sleep(std::chrono::milliseconds(100));
      co_await std::move(pausing);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket), state, Place(connections)), asio::detached);
  }
}

}  // namespace

asio::awaitable<void> run_webdriver_server(std::shared_ptr<WindowAccess> window,
                                           std::shared_ptr<WebdriverState> pending,
                                           ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  if (!options.executor) options.executor = executor;
  auto state = std::make_shared<ServerState>();
  state->window = std::move(window);
  state->pending = std::move(pending);
  state->clock = options.clock;

  const std::string address = fmt::format("127.0.0.1:{}", options.port);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  std::optional<tcp::acceptor> listener;
  boost::system::error_code last;
  for (int attempt = 0; attempt < kMaxBindAttempts; ++attempt) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    // Close-on-exec from the start: the web view's processes, started meanwhile, must not
    // hold the listening socket.
    if (int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
        fd < 0) {
      ec.assign(errno, boost::system::system_category());
    } else if (acceptor.assign(endpoint.protocol(), fd, ec); ec) {
      ::close(fd);
    }
    if (!ec) {
      if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
        log::warn(kTarget, "Failed to set SO_REUSEADDR: {}", ec.message());
        ec.clear();
      }
      acceptor.bind(endpoint, ec);
      if (!ec) acceptor.listen(kListenBacklog, ec);
      if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        log::warn(kTarget, "Failed to bind HTTP server to {} (attempt {}), retrying in 2s...",
                  address, attempt + 1);
      }
    }
    if (!ec) {
      if (attempt > 0)
        log::info(kTarget, "HTTP server bound to {} after {} retries", address, attempt);
      listener.emplace(std::move(acceptor));
      break;
    }
    last = ec;
    auto pausing = options.clock->sleep(kBindRetryDelay);
    co_await std::move(pausing);
  }
  if (!listener) {
    log::error(kTarget, "Failed to bind HTTP server to {} after {} attempts: {}", address,
               kMaxBindAttempts, last.message());
    co_return;
  }
  boost::system::error_code ec;
  state->port = listener->local_endpoint(ec).port();
  log::info(kTarget, "HTTP server listening on {}", address);
  if (options.on_listening) options.on_listening(state->port);
  auto serving = serve(*listener, state, options);
  co_await std::move(serving);
}

}  // namespace desktop::plugins::webdriver
