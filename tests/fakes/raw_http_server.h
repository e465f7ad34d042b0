// A loopback HTTP server that answers each connection with a script of the test's own, byte for
// byte: for answers a well-behaved server library does not send (bodies without end, bodies of
// any size, a head and then silence) and to see the client close the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace desktop::fakes {

class RawConnection {
 public:
  explicit RawConnection(int fd) : fd_(fd) {}
  // The request line and headers as received.
  const std::string& head() const { return head_; }
  // Skips the current request's body (as long as its Content-Length says) and reads the head of
  // the connection's next request: a kept-alive connection's second, third...; false once the
  // peer is gone.
  bool next_request();
  // False once the peer is gone.
  bool send(std::string_view bytes);
  // Waits until the peer closes the connection; false after the time-out.
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  friend class RawHttpServer;
  bool read_head();
  bool fill();
  int fd_;
  std::string head_;
  std::string pending_;  // received past the current head
};

class RawHttpServer {
 public:
  using Script = std::function<void(RawConnection&)>;
  // Listens on 127.0.0.1 at a free port.
  explicit RawHttpServer(Script script);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string origin() const;  // "http://127.0.0.1:PORT"
  // Waits until `count` scripts have ended (the script returned).
  bool wait_for_finished(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void accept_loop();
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t finished_ = 0;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace desktop::fakes
