// A bare HTTP/1.1 client over loopback for tests that must choose every header themselves (Host,
// Origin, none at all) or reach an address a client library would not (::1).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::fakes {

struct HttpReply {
  int status = 0;                              // 0: no reply (refused, closed, timed out)
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  // Sent in this order after the request line. The Host header is added unless `host` is empty.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> host;  // default: "127.0.0.1:PORT"
  std::string body;                 // sent with Content-Length when not empty
};

// Sends one request on a connection of its own ("Connection: close") and reads the reply.
HttpReply http_request(int port, const HttpRequest& request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Sends raw bytes and reads until the server closes the connection.
HttpReply http_exchange(int port, std::string_view bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Whether something listens on the IPv6 loopback address at this port.
bool ipv6_loopback_listens(int port);

// POSTs a JSON body with Content-Type application/json.
HttpReply http_post_json(int port, const std::string& path, const std::string& body);
HttpReply http_get(int port, const std::string& path);

// A connection that stays open until closed, for clients that go away mid-request.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  void close();

 private:
  int fd_ = -1;
};

// The raw text of a request as http_request sends it.
std::string http_request_text(int port, const HttpRequest& request);

}  // namespace desktop::fakes
