/*
 * Speaks HTTP/1.1 over plain blocking sockets. The request helpers fill an HttpRequest,
 * http_request_text() turns it into bytes, and http_exchange() connects, sends, reads until the
 * peer closes or time runs out, and passes what it read to parse_reply(). A failed connection or
 * an incomplete head comes back as status 0. HttpConnection shares the connect and send steps but
 * does no reading.
 */
#include "fakes/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace desktop::fakes {
namespace {

int connect_v4(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // makes a closed peer an error return instead of a SIGPIPE that would end the test program.
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

HttpReply parse_reply(const std::string& raw) {
  HttpReply reply;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return reply;
  auto line_end = raw.find("\r\n");
  auto space = raw.find(' ');
  // In "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters from 9 give
  // 404.
  reply.status = std::atoi(raw.substr(space + 1, 3).c_str());
  std::size_t pos = line_end + 2;
  while (pos < head_end) {
    // The last header's line end is where the blank line's match begins, at head_end, so this
    // finds an end for every header.
    auto end = raw.find("\r\n", pos);
    auto line = raw.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  // A body longer than its Content-Length is cut to it; a shorter one stays as it arrived.
  if (auto length = reply.header("content-length"))
    reply.body.resize(std::min(reply.body.size(), std::stoul(*length)));
  return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  auto it = headers.find(lower(std::string(name)));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string http_request_text(int port, const HttpRequest& request) {
  std::string text = request.method + " " + request.path + " HTTP/1.1\r\n";
  std::string host = request.host.value_or("127.0.0.1:" + std::to_string(port));
  if (!host.empty()) text += "Host: " + host + "\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  if (!request.body.empty())
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  // http_exchange() reads until the server closes, so a connection kept alive would hold it until
  // the timeout.
  text += "Connection: close\r\n\r\n";
  return text + request.body;
}

HttpReply http_exchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  int fd = connect_v4(port);
  if (fd < 0) return {};
  std::string raw;
  if (send_all(fd, bytes)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The time left is worked out again for each read, so the timeout bounds the whole reply and
      // a slow trickle cannot extend it.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return parse_reply(raw);
}

HttpReply http_request(int port, const HttpRequest& request, std::chrono::milliseconds timeout) {
  return http_exchange(port, http_request_text(port, request), timeout);
}

HttpReply http_post_json(int port, const std::string& path, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.path = path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  return http_request(port, request);
}

HttpReply http_get(int port, const std::string& path) {
  HttpRequest request;
  request.path = path;
  return http_request(port, request);
}

bool ipv6_loopback_listens(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

HttpConnection::HttpConnection(int port) : fd_(connect_v4(port)) {}

HttpConnection::~HttpConnection() {
  close();
}

bool HttpConnection::send(std::string_view bytes) {
  return fd_ >= 0 && send_all(fd_, bytes);
}

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() do nothing, so the destructor can follow an explicit close without
  // closing a descriptor number that has since been reused.
  fd_ = -1;
}

}  // namespace desktop::fakes
