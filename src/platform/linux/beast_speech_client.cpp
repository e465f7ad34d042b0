/*
 * Turns a speech session into a WebSocket connection. The builder checks the base address and
 * makes a client; the client's open builds a Request, picks the plain or the TLS stream and runs
 * the rest on a strand made for that session. While connect resolves, connects and upgrades,
 * watch_open collects arriving audio in the shared Link. Afterwards write_audio and read_results
 * run side by side, and the returned handle takes items from a channel. The watcher must finish
 * before the writer starts, because both take from the same audio source. The opened, finished and
 * stop channels carry no values: closing one is the signal.
 */
#include "platform/linux/beast_speech_client.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <utility>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/x509v3.h>

#include "runtime/ascii.h"
#include "runtime/channel.h"
#include "runtime/log.h"
#include "runtime/task_strand.h"

namespace desktop::platform::linux {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTarget = log::source::WEBSOCKET;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Capacity of the channel between read_results and the handle. The reader awaits its send before
// it reads the next message, so it does not run ahead of the channel.
constexpr std::size_t kResultQueue = 64;
constexpr std::string_view kKeepAlive = R"({"type":"KeepAlive"})";
constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";
constexpr std::string_view kMalformedRequestId =
    "Received malformed request ID in websocket upgrade headers";

using Strand = asio::any_io_executor;  // a strand
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The cast is needed for header bytes above 127: where char is signed they are negative, and
// isxdigit has undefined behaviour for such values.
bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Lowers the characters of `s` alone, so `prefix` must be passed in lower case. The size check
// comes first because std::equal reads as many characters from `s` as `prefix` holds.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [](char a, char b) { return runtime::ascii_lower(a) == b; });
}

// Where a session goes: the listen address, split for the socket and the request.
struct Request {
  bool tls = false;
  std::string host;         // for the resolver, SNI and the certificate check
  std::string port;         // decimal
  std::string host_header;  // host and port as written
  std::string target;       // path and query
  std::optional<std::string> token;
  // Copied into the Link, where read_results parses text messages when it is set and passes them
  // on unparsed when it is not.
  bool flux = false;
  bool keep_alive = false;
};

Err<SpeechError> failure(std::string text) {
  return Err(SpeechError{std::move(text)});
}

// What every stage of one connection shares: the open, the audio writer, the result reader
// and the handle. Everything here runs on `strand`.
template <class Ws>
struct Link {
  // `ws_args` go to the stream after the strand: the TLS context for a TlsWs, nothing for a
  // PlainWs. Stream and resolver are both built on the strand, so their completions run there too.
  template <class... WsArgs>
  Link(Strand s, std::shared_ptr<runtime::Clock> c, SpeechAudioSource a, WsArgs&&... ws_args)
      : strand(s),
        ws(s, std::forward<WsArgs>(ws_args)...),
        resolver(s),
        clock(std::move(c)),
        audio(std::move(a)) {
    auto [stop_sender, stop_receiver] = runtime::channel<char>(1);
    stop_tx = std::move(stop_sender);
    stop_rx = std::move(stop_receiver);
  }

  // Ends every pending operation on the socket.
  void shut() {
    // This closes the TCP socket without a close frame or a TLS shutdown. Several paths may call
    // it for the same link, so errors such as closing an already closed socket are ignored.
    beast::error_code ignored;
    resolver.cancel();
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  Strand strand;
  Ws ws;
  tcp::resolver resolver;
  std::shared_ptr<runtime::Clock> clock;
  SpeechAudioSource audio;
  std::deque<SpeechChunk> pending;  // taken from the source while the connection opened
  bool flux = false;
  bool keep_alive = false;
  bool timed_out = false;
  bool audio_ended = false;
  // Set before the CloseStream message is written, so that a close arriving while that write is
  // still pending already counts as the expected end in ending().
  bool close_stream_sent = false;
  bool dropped = false;  // the handle is gone
  runtime::Sender<SpeechItem> items;
  runtime::Sender<char> stop_tx;  // closed to end the writer
  runtime::Receiver<char> stop_rx;
};

// The caller's end of a session. It reads from its own receiver and leaves the socket alone;
// destroying it starts the shutdown through drop_ and does not wait for the reader or the writer
// to finish.
class BeastConnection final : public SpeechConnection {
 public:
  BeastConnection(std::optional<std::string> request_id, runtime::Receiver<SpeechItem> items,
                  std::function<void()> drop)
      : request_id_(std::move(request_id)), items_(std::move(items)), drop_(std::move(drop)) {}
  ~BeastConnection() override { drop_(); }

  std::optional<std::string> request_id() const override { return request_id_; }
  asio::awaitable<std::optional<SpeechItem>> next() override {
    auto item = items_.recv();
    co_return co_await std::move(item);
  }

 private:
  std::optional<std::string> request_id_;
  runtime::Receiver<SpeechItem> items_;
  std::function<void()> drop_;
};

// While the connection opens: bounds the open to its time-out and ends it when the audio source
// ends (the client was stopped), keeping the chunks that arrive meanwhile. Selects wait for
// readiness only and take afterwards, so a losing operand never swallows a chunk. A ready chunk
// wins a select against the open's end and the deadline, so both are looked at before each
// select: audio that comes faster than one chunk a turn would hold the open back for good.
template <class Ws>
asio::awaitable<void> watch_open(std::shared_ptr<Link<Ws>> link, runtime::Receiver<char> opened,
                                 runtime::Sender<char> finished) {
  auto deadline = link->clock->now() + SPEECH_OPEN_TIMEOUT;
  for (;;) {
    // A closed channel means connect has returned, with success or failure. This is tested before
    // the deadline, so an open that completes just as the ten seconds run out is not reported as
    // timed out.
    if (auto done = opened.try_recv(); !done.ok() && done.error() == runtime::RecvError::closed)
      break;
    if (link->clock->now() >= deadline) {
      link->timed_out = true;
      link->shut();
      break;
    }
    auto chunk = link->audio.ready();
    auto done = opened.ready();
    auto sleep = link->clock->sleep_until_or_cancelled(deadline);
    auto woke = co_await (std::move(chunk) || std::move(done) || std::move(sleep));
    // Index 0 is the audio operand. Index 1 (open ended) and index 2 (deadline) need no handling
    // here, because the top of the loop tests both conditions again.
    if (woke.index() != 0) continue;  // looked at above
    auto taken = link->audio.try_recv();
    if (taken.ok()) {
      // Kept in arrival order, as write_audio sends these chunks before it takes new ones from the
      // source.
      link->pending.push_back(std::move(taken).value());
    } else if (taken.error() == runtime::RecvError::closed) {
      link->audio_ended = true;
      link->shut();
      break;
    }
  }
  // Each way out of the loop ends here. open_on_strand waits for this close, so leaving without it
  // would hold up the open.
  finished.close();
}

void verify_peer(SSL* ssl, const std::string& host) {
  auto* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    return;
  }
  SSL_set_tlsext_host_name(ssl, host.c_str());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
}

std::string refusal(const websocket::response_type& res) {
  // The header's text is quoted to tell it from a missing header: a 401 without it ends in
  // (dg-error: none), one with the value x in (dg-error: "x").
  auto it = res.find("dg-error");
  std::string error = it == res.end() ? "none" : fmt::format("\"{}\"", std::string(it->value()));
  return fmt::format("WebSocket upgrade refused: HTTP {} {} (dg-error: {})", res.result_int(),
                     std::string(res.reason()), error);
}

// TCP, TLS and the upgrade; the request id of the answer.
template <class Ws>
asio::awaitable<Result<std::optional<std::string>, SpeechError>> connect(Link<Ws>& link,
                                                                         const Request& req) {
  auto [resolve_ec, endpoints] = co_await link.resolver.async_resolve(req.host, req.port, kAwait);
  if (resolve_ec)
    co_return failure(fmt::format("cannot resolve {}: {}", req.host, resolve_ec.message()));
  auto& tcp_layer = beast::get_lowest_layer(link.ws);
  // Starts as an error so that an empty list of endpoints is reported as a failure. Otherwise it
  // holds the outcome of the latest attempt: if the first address refuses and the second is
  // unreachable, the message names the second error.
  boost::system::error_code connect_ec = asio::error::host_not_found;
  tcp::endpoint endpoint;
  for (const auto& entry : endpoints) {
    endpoint = entry.endpoint();
    boost::system::error_code ignored;
    // After a failed attempt the socket still holds the old descriptor, and assign() refuses a
    // socket that is already open.
    tcp_layer.socket().close(ignored);
    // Opened close-on-exec: a process the web view starts meanwhile must not hold the connection.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      connect_ec.assign(errno, boost::system::system_category());
      continue;
    }
    tcp_layer.socket().assign(endpoint.protocol(), fd, connect_ec);
    // A failed assign() has not taken ownership of the descriptor, so it is closed by hand here.
    // After a successful one the socket closes it.
    if (connect_ec) {
      ::close(fd);
      continue;
    }
    std::tie(connect_ec) = co_await tcp_layer.async_connect(endpoint, kAwait);
    if (!connect_ec) break;
  }
  if (connect_ec)
    co_return failure(
        fmt::format("cannot connect to {}: {}", req.host_header, connect_ec.message()));
  log::debug(kTarget, "connected to {}", endpoint.address().to_string());

  // Decided at compile time, since a PlainWs has no TLS layer to take a native handle from. The
  // peer checks are set first because the handshake uses them.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    verify_peer(link.ws.next_layer().native_handle(), req.host);
    auto [tls_ec] = co_await link.ws.next_layer().async_handshake(ssl::stream_base::client, kAwait);
    if (tls_ec)
      co_return failure(
          fmt::format("TLS handshake with {} failed: {}", req.host_header, tls_ec.message()));
  }

  // The decorator stays in the stream, which can outlive `req`, so it captures its own copy of the
  // token. It has to be installed before async_handshake builds the upgrade request.
  link.ws.set_option(
      websocket::stream_base::decorator([token = req.token](websocket::request_type& r) {
        r.set(beast::http::field::user_agent, "kestrum-desktop");
        if (token) r.set(beast::http::field::authorization, "Bearer " + *token);
      }));
  websocket::response_type res;
  auto [ws_ec] = co_await link.ws.async_handshake(res, req.host_header, req.target, kAwait);
  // A declined upgrade still fills `res`, so the status and the service's own error header can be
  // reported. Other errors have just the code's message.
  if (ws_ec == websocket::error::upgrade_declined) co_return failure(refusal(res));
  if (ws_ec) co_return failure(fmt::format("WebSocket handshake failed: {}", ws_ec.message()));

  auto header = res.find("dg-request-id");
  // The id is optional but must be well formed: without the header the session opens with no id,
  // while a value that is not a UUID fails the open.
  if (header == res.end()) co_return std::optional<std::string>();
  auto id = parse_speech_request_id(std::string_view(header->value()));
  if (!id) co_return failure(std::string(kMalformedRequestId));
  co_return id;
}

// The text or binary mode belongs to the stream, not to the message, so it is set before each
// write. The stream allows one write at a time; write_audio keeps to that by awaiting each call.
// `data` must stay alive until the write completes.
template <class Ws>
asio::awaitable<bool> write_message(Link<Ws>& link, bool binary, asio::const_buffer data) {
  link.ws.binary(binary);
  auto [ec, n] = co_await link.ws.async_write(data, kAwait);
  if (ec) log::debug(kTarget, "write failed: {}", ec.message());
  co_return !ec;
}

enum class Wake { chunk, keep_alive, source_ended, stopped };

// What the writer does next: audio goes before a keep-alive that is due at the same time.
template <class Ws>
asio::awaitable<std::pair<Wake, SpeechChunk>> next_outgoing(Link<Ws>& link,
                                                            runtime::Clock::time_point last_sent) {
  for (;;) {
    auto taken = link.audio.try_recv();
    if (taken.ok()) co_return std::pair(Wake::chunk, std::move(taken).value());
    if (taken.error() == runtime::RecvError::closed)
      co_return std::pair(Wake::source_ended, SpeechChunk());
    auto due = last_sent + SPEECH_KEEP_ALIVE_INTERVAL;
    // With the last write at 12 s the keep-alive is due at 16 s. A chunk written at 15 s moves it
    // to 19 s. When the sleep wins the select below, the loop comes back here and finds the time
    // reached.
    if (link.keep_alive && link.clock->now() >= due)
      co_return std::pair(Wake::keep_alive, SpeechChunk());
    // Waits for readiness only: a chunk wins nearly every turn, and the losers then end without
    // an exception.
    auto chunk = link.audio.ready();
    auto stop = link.stop_rx.ready();
    if (link.keep_alive) {
      auto sleep = link.clock->sleep_until_or_cancelled(due);
      auto woke = co_await (std::move(chunk) || std::move(stop) || std::move(sleep));
      if (woke.index() == 1) co_return std::pair(Wake::stopped, SpeechChunk());
    } else {
      auto woke = co_await (std::move(chunk) || std::move(stop));
      if (woke.index() == 1) co_return std::pair(Wake::stopped, SpeechChunk());
    }
  }
}

// Every chunk as one binary message, in order; an empty chunk is never written, since an empty
// message ends the stream on the service.
template <class Ws>
asio::awaitable<void> write_audio(std::shared_ptr<Link<Ws>> link) {
  auto last_sent = link->clock->now();
  // Moved to a local so that the opening's audio is freed once it has been written instead of
  // staying in the Link for the whole session.
  auto pending = std::move(link->pending);
  for (auto& chunk : pending) {
    if (chunk.empty()) continue;
    auto write = write_message(*link, true, asio::buffer(chunk));
    if (!co_await std::move(write)) co_return;
    last_sent = link->clock->now();
  }
  pending.clear();
  for (;;) {
    auto outgoing = next_outgoing(*link, last_sent);
    auto [wake, chunk] = co_await std::move(outgoing);
    if (wake == Wake::stopped) co_return;
    if (wake == Wake::source_ended) break;
    // Skipped without touching last_sent, so empty chunks do not put off a keep-alive.
    if (wake == Wake::chunk && chunk.empty()) continue;
    auto write = wake == Wake::chunk ? write_message(*link, true, asio::buffer(chunk))
                                     : write_message(*link, false, asio::buffer(kKeepAlive));
    if (!co_await std::move(write)) co_return;
    last_sent = link->clock->now();
  }
  log::debug(kTarget, "audio source ended, sending CloseStream");
  // The socket stays open after this message: the service may still send results for audio it has
  // received, and read_results runs on until the connection ends.
  link->close_stream_sent = true;
  auto write = write_message(*link, false, asio::buffer(kCloseStream));
  co_await std::move(write);
}

// What a failed read means: the end of the results, or an error item.
template <class Ws>
std::optional<SpeechItem> ending(const Link<Ws>& link, beast::error_code ec) {
  // Tested first, because dropping the handle closes the socket and so causes the read error
  // itself; nobody is left to receive an error item.
  if (link.dropped) return std::nullopt;
  if (ec == websocket::error::closed) {
    auto reason = link.ws.reason();
    std::string text(reason.reason.data(), reason.reason.size());
    log::debug(kTarget, "closed by the server with {} \"{}\"", reason.code, text);
    // After CloseStream, whatever code the server closes with is a regular end. Before it, only
    // the normal code is, so an early 1011 with the text "x" becomes the error "closed with 1011:
    // x". A lost connection without a close frame is an error in both cases.
    if (reason.code == websocket::close_code::normal || link.close_stream_sent) return std::nullopt;
    if (text.empty()) return SpeechError{fmt::format("closed with {}", reason.code)};
    return SpeechError{fmt::format("closed with {}: {}", reason.code, text)};
  }
  log::debug(kTarget, "connection lost: {}", ec.message());
  return SpeechError{fmt::format("connection lost without a close frame: {}", ec.message())};
}

template <class Ws>
asio::awaitable<void> read_results(std::shared_ptr<Link<Ws>> link) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await link->ws.async_read(buffer, kAwait);
    if (ec) {
      if (auto last = ending(*link, ec)) {
        auto sent = link->items.send(std::move(*last));
        co_await std::move(sent);
      }
      break;
    }
    bool text = link->ws.got_text();
    std::string message = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so without this the next message would begin with the text
    // of the previous one.
    buffer.consume(buffer.size());
    if (!text) continue;  // the service sends text only
    SpeechItem item = link->flux ? SpeechItem(parse_flux_message(message))
                                 : SpeechItem(NovaMessage{std::move(message)});
    auto sent = link->items.send(std::move(item));
    if (!co_await std::move(sent)) break;  // the handle is gone
  }
  // The handle's drop callback keeps the Link alive, so this sender would otherwise live as long
  // as the handle and next() could wait for items that no longer come. It is released after the
  // last item was sent. Closing stop_tx then wakes a writer that is waiting for audio.
  link->items = {};
  link->stop_tx.close();
  link->shut();
}

// Optional only because a spawned coroutine's result must be default-constructible.
template <class Ws>
asio::awaitable<std::optional<SpeechOpen>> open_on_strand(std::shared_ptr<Link<Ws>> link,
                                                          Request req) {
  log::debug(kTarget, "opening {}://{}{}", req.tls ? "wss" : "ws", req.host_header, req.target);
  auto [opened_tx, opened_rx] = runtime::channel<char>(1);
  auto [finished_tx, finished_rx] = runtime::channel<char>(1);
  auto watch = watch_open(link, std::move(opened_rx), std::move(finished_tx));
  asio::co_spawn(link->strand, std::move(watch), asio::detached);
  auto connecting = connect(*link, req);
  auto connected = co_await std::move(connecting);
  opened_tx.close();
  // The watcher may still be suspended in its select when connect returns. Waiting for it makes
  // its two flags final and leaves write_audio as the sole taker of audio; otherwise a chunk could
  // be put into `pending` after the writer had emptied it.
  auto finished = finished_rx.recv();
  co_await std::move(finished);

  // The watcher's flags are looked at before connect's own result: it has shut the socket in both
  // cases, and connect may report that as a plain network error.
  if (link->timed_out) {
    co_return SpeechOpen(failure(
        fmt::format("connection failed: not open within {} s", SPEECH_OPEN_TIMEOUT.count())));
  }
  if (link->audio_ended)
    co_return SpeechOpen(failure("the audio source ended while the connection opened"));
  if (!connected) {
    link->shut();
    co_return SpeechOpen(Err(std::move(connected).error()));
  }

  auto [items_tx, items_rx] = runtime::channel<SpeechItem>(kResultQueue);
  // Must be in place before the reader is spawned, which sends into it.
  link->items = std::move(items_tx);
  auto writer = write_audio(link);
  auto reader = read_results(link);
  asio::co_spawn(link->strand, std::move(writer), asio::detached);
  asio::co_spawn(link->strand, std::move(reader), asio::detached);
  auto drop = [link] {
    // The handle may be destroyed outside the strand, so the change to the Link is posted there.
    // The inner lambda holds its own reference, as the callback itself dies with the handle.
    // `dropped` is set before shut() so that the failing read is taken for a quiet end.
    asio::post(link->strand, [link] {
      link->dropped = true;
      link->stop_tx.close();
      link->shut();
    });
  };
  std::unique_ptr<SpeechConnection> handle = std::make_unique<BeastConnection>(
      std::move(connected).value(), std::move(items_rx), std::move(drop));
  co_return SpeechOpen(std::move(handle));
}

class BeastSpeechClient final : public SpeechClient {
 public:
  BeastSpeechClient(boost::urls::url base, std::optional<std::string> token,
                    std::shared_ptr<runtime::Clock> clock, std::shared_ptr<ssl::context> tls)
      : base_(std::move(base)),
        token_(std::move(token)),
        clock_(std::move(clock)),
        tls_(std::move(tls)) {}

  asio::awaitable<SpeechOpen> open(const NovaSession& s, SpeechAudioSource audio) override {
    auto req = request(listen_path(s), listen_query(s));
    req.keep_alive = s.keep_alive;
    auto opening = open_request(std::move(req), std::move(audio));
    co_return co_await std::move(opening);
  }
  // keep_alive stays false here, so a Flux session sends no keep-alive messages during silence.
  asio::awaitable<SpeechOpen> open(const FluxSession& s, SpeechAudioSource audio) override {
    auto req = request(listen_path(s), listen_query(s));
    req.flux = true;
    auto opening = open_request(std::move(req), std::move(audio));
    co_return co_await std::move(opening);
  }

 private:
  Request request(std::string_view path, const std::string& query) const {
    boost::urls::url u;
    auto ref = boost::urls::parse_relative_ref(path);
    boost::urls::resolve(base_, *ref, u);
    u.set_encoded_query(query);
    Request r;
    // An exact comparison is enough because build() has already turned the scheme into lower-case
    // ws or wss.
    r.tls = base_.scheme() == "wss";
    // For an IPv6 base such as [::1]:8080 this gives ::1, the form the resolver and the
    // certificate check take, while host_header keeps the brackets and the port. Without a port
    // the scheme decides: 443 for wss, 80 for ws.
    r.host = base_.host_address();
    r.port = base_.has_port() ? std::string(base_.port()) : (r.tls ? "443" : "80");
    r.host_header = base_.encoded_host_and_port();
    r.target = u.encoded_target();
    r.token = token_;
    return r;
  }

  template <class Ws, class... WsArgs>
  asio::awaitable<SpeechOpen> open_with(Strand strand, Request req, SpeechAudioSource audio,
                                        WsArgs&... ws_args) {
    auto link = std::make_shared<Link<Ws>>(strand, clock_, std::move(audio), ws_args...);
    link->flux = req.flux;
    link->keep_alive = req.keep_alive;
    auto task = open_on_strand(link, std::move(req));
    // Spawning on the strand moves the whole open there whichever executor the caller runs on; the
    // caller then resumes on its own.
    auto opening = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    auto opened = co_await std::move(opening);
    // The optional has a value here, since each co_return in open_on_strand supplies one.
    co_return std::move(*opened);
  }

  asio::awaitable<SpeechOpen> open_request(Request req, SpeechAudioSource audio) {
    auto ex = co_await asio::this_coro::executor;
    auto strand = runtime::make_task_strand(ex);
    // Awaitables are named locals: g++ 12 frees temporaries inside co_await wrongly.
    if (req.tls) {
      auto opening = open_with<TlsWs>(strand, std::move(req), std::move(audio), *tls_);
      co_return co_await std::move(opening);
    }
    auto opening = open_with<PlainWs>(strand, std::move(req), std::move(audio));
    co_return co_await std::move(opening);
  }

  boost::urls::url base_;
  std::optional<std::string> token_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<ssl::context> tls_;
};

class BeastSpeechClientBuilder final : public SpeechClientBuilder {
 public:
  BeastSpeechClientBuilder(std::shared_ptr<runtime::Clock> clock, SpeechTrust trust)
      : clock_(std::move(clock)), tls_(std::make_shared<ssl::context>(ssl::context::tls_client)) {
    tls_->set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (trust.ca_pem)
      tls_->add_certificate_authority(asio::buffer(*trust.ca_pem), ec);
    else
      tls_->set_default_verify_paths(ec);
    // Kept for build() instead of failing here, because a ws address needs no certificates and can
    // still be used.
    if (ec) trust_error_ = fmt::format("the trusted certificates cannot be read: {}", ec.message());
  }

  Result<std::shared_ptr<SpeechClient>> build(std::string_view base_url,
                                              std::optional<std::string> token) override {
    auto parsed = boost::urls::parse_uri(base_url);
    if (!parsed) return Err(fmt::format("not an absolute address: {}", parsed.error().message()));
    // Copies the text: `parsed` is a view into base_url, while the client keeps the address.
    boost::urls::url base(*parsed);
    auto scheme = runtime::ascii_lower(base.scheme());
    if (scheme == "http") scheme = "ws";
    if (scheme == "https") scheme = "wss";
    if (scheme != "ws" && scheme != "wss")
      return Err(fmt::format("unsupported scheme \"{}\"", std::string(base.scheme())));
    if (base.host_address().empty()) return Err(std::string("the address has no host"));
    if (scheme == "wss" && trust_error_) return Err(*trust_error_);
    // Stores the mapped scheme, so https becomes wss. Query and fragment are removed because
    // request() sets the session's own query.
    base.set_scheme(scheme);
    base.remove_query();
    base.remove_fragment();
    // An empty token counts as none; otherwise the upgrade would carry a bearer header with
    // nothing in it.
    if (token && token->empty()) token.reset();
    return std::shared_ptr<SpeechClient>(
        std::make_shared<BeastSpeechClient>(std::move(base), std::move(token), clock_, tls_));
  }

 private:
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<std::string> trust_error_;
};

}  // namespace

// Accepts 32 plain hex digits or the hyphenated form of 36 characters, the latter also in braces,
// and either with a urn:uuid: prefix in any letter case. Version and variant digits are not
// checked.
std::optional<std::string> parse_speech_request_id(std::string_view v) {
  if (starts_with_nocase(v, "urn:uuid:")) v.remove_prefix(9);
  if (v.size() == 38 && v.front() == '{' && v.back() == '}') v = v.substr(1, 36);
  std::string hex;
  if (v.size() == 36) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23. A
      // hyphen elsewhere or a digit in one of these places rejects the value.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? v[i] != '-' : !is_hex(v[i])) return std::nullopt;
      if (!dash) hex += v[i];
    }
  } else if (v.size() == 32 && std::all_of(v.begin(), v.end(), is_hex)) {
    hex = v;
  } else {
    return std::nullopt;
  }
  hex = runtime::ascii_lower(hex);
  // The digits 0123456789ABCDEF0123456789ABCDEF come out as 01234567-89ab-cdef-0123-456789abcdef.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::shared_ptr<SpeechClientBuilder> make_beast_speech_client_builder(
    std::shared_ptr<runtime::Clock> clock, SpeechTrust trust) {
  return std::make_shared<BeastSpeechClientBuilder>(std::move(clock), std::move(trust));
}

}  // namespace desktop::platform::linux
