// HTTP exchanges over libcurl. Transfers run on the transport's own thread (one curl multi
// handle, one connection pool); each completes on the executor of the coroutine that awaits it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"

namespace desktop::services::api_client {

inline constexpr std::size_t kMaxResponseBody = 4 * 1024 * 1024;

struct HttpRequest {
  std::string method;  // "GET", "POST" or "PATCH"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0 for none
  // A longer body aborts the transfer; the API's answers are small.
  std::size_t max_body = kMaxResponseBody;
  // Setting up the connection may take this long; 0 leaves curl's default.
  std::chrono::milliseconds connect_timeout{0};
  // No byte received for this long ends the transfer as a time-out; 0 for no such limit.
  std::chrono::seconds stall_limit{0};
  // Called on the transport's thread with each piece of a 2xx answer's body as it arrives, and
  // the length its first Content-Length header announces (digits, optionally after "+").
  std::function<void(std::string_view chunk, std::optional<std::uint64_t> content_length)> on_chunk;
};

// The announced length of a Content-Length value: one or more decimal digits, optionally after
// "+", that fit in 64 bits; surrounding blanks aside.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found"; "<unknown status code>" in place of the phrase for a code without one.
std::string status_with_reason(int status);

// Why a transfer ended without success, as far as the caller needs to tell.
enum class TransportFault : std::uint8_t {
  None,
  TimedOut,       // a time limit passed (whole exchange, connect, or stall)
  ConnectFailed,  // no connection: refused, unreachable, or the name did not resolve
  Other,
};

struct HttpResponse {
  // Set when no answer arrived (connection, TLS, time-out, a refused redirect, a header value
  // refused). A write's redirect is no transport error: its 3xx status is the answer.
  std::optional<std::string> transport_error;
  int status = 0;
  std::string body;
  // Set when the status arrived but the body could not be read in full.
  std::optional<std::string> body_error;
  // The body went past the request's limit: `body` holds its first bytes, `body_error` says so.
  bool body_over_limit = false;
  // Set with `transport_error` or `body_error`.
  TransportFault fault = TransportFault::None;
};

class CurlTransport {
 public:
  // `ca_pem` replaces the system's trusted authorities (loopback tests with their own).
  static Result<std::shared_ptr<CurlTransport>> create(
      std::string user_agent, std::optional<std::string> ca_pem = std::nullopt);
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Cancelling the awaiting coroutine aborts the transfer.
  boost::asio::awaitable<HttpResponse> perform(HttpRequest request);

  struct Engine;

 private:
  explicit CurlTransport(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

// Whether an HTTP library would accept this header value: tab and visible ASCII only.
bool is_valid_header_value(std::string_view value);

}  // namespace desktop::services::api_client
