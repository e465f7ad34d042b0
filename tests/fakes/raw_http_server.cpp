/*
 * Serves HTTP over bare loopback sockets, leaving the script to decide which bytes go out and
 * when. The accept loop gives each connection a thread that reads one request head, runs the
 * script and shuts the socket down. Served descriptors stay open until the destructor has joined
 * the threads, so a shutdown there can't hit a reused number.
 */
#include "fakes/raw_http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace desktop::fakes {

bool RawConnection::send(std::string_view bytes) {
  // The kernel may take only part of the bytes, so the rest is retried. MSG_NOSIGNAL turns a peer
  // that has gone into a false return instead of a SIGPIPE that would end the test.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);  // a request body is read and dropped
    // A reset counts as closed, just like an orderly end.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

bool RawConnection::fill() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// Bytes past the blank line stay in pending_: they are the start of the body or of the next
// request.
bool RawConnection::read_head() {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  head_ = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  return true;
}

// Needs an earlier read_head(), whose Content-Length says how much body to discard before the next
// head.
bool RawConnection::next_request() {
  std::size_t length = 0;
  std::string lower = head_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break keeps a name such as X-Content-Length from matching; 17 is the length
  // of the searched text.
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  while (pending_.size() < length)
    if (!fill()) return false;
  pending_.erase(0, length);
  return read_head();
}

RawHttpServer::RawHttpServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the system pick a free one, which getsockname() then reports.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
  {
    // The flag and the shutdowns share one lock, so a connection accepted later is closed by the
    // loop instead of served. The shutdowns wake threads blocked in recv().
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  // Joined first because it adds to threads_, and without the lock, which finishing threads need.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : connections_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

std::string RawHttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Also counts connections that ended before sending a full head.
bool RawHttpServer::wait_for_finished(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

void RawHttpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      // An interrupted call or a client that gave up early concerns one accept only, so the loop
      // goes on.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] {
      RawConnection connection(fd);
      if (connection.read_head()) script_(connection);
      ::shutdown(fd, SHUT_RDWR);
      std::lock_guard done(mutex_);
      ++finished_;
      changed_.notify_all();
    });
  }
}

}  // namespace desktop::fakes
