// In-memory pipes for tests: the code under test connects through FakePipeConnector, the test
// serves the pipe and holds the other end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pipe.h"

namespace desktop::platform::fake {

class FakePipeStream final : public PipeStream {
 public:
  struct Link;
  FakePipeStream(std::shared_ptr<Link> link, int side);
  ~FakePipeStream() override;

  Result<std::size_t> read(std::span<char> buffer) override;
  Status write(std::string_view bytes) override;
  void close() override;
  // For the test's end: goes as a process that dies with bytes unread, so the other end's
  // reads fail with "Connection reset by peer".
  void reset();
  Result<std::uint32_t> peer_process_id() const override;

  // For the test's end: the next line without its line feed, or nothing when none is complete
  // within the time-out or the other end closed first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // For the test's end: from now on the other end's writes block, as into a full pipe, until
  // let_through() admits them one by one, the stall ends or the pipe closes.
  void stall_peer_writes(bool stalled);
  void let_through(int writes);
  // The other end's writes blocked right now.
  int stalled_writes() const;
  bool is_closed() const;

 private:
  std::shared_ptr<Link> link_;
  int side_;
};

class FakePipeConnector final : public PipeConnector {
 public:
  // Serves `name` from now on; each connection waits for accept(), in order.
  void listen(const std::string& name);
  void stop_listening(const std::string& name);
  // A busy pipe refuses connections as one without a free instance does.
  void set_busy(const std::string& name, bool busy);
  // Writes by the program's end of new connections stall from the start (see stall_peer_writes).
  void stall_new_connections(const std::string& name, bool stalled);
  // The process id the program's end reports for the server of `name` (0 unless set).
  void set_peer_process_id(const std::string& name, std::uint32_t pid);
  // The test's end of the next connection to `name`, or null when none came in time.
  std::shared_ptr<FakePipeStream> accept(const std::string& name,
                                         std::chrono::milliseconds timeout);
  int connect_attempts() const;

  Result<std::shared_ptr<PipeStream>> connect(std::string_view name) override;
  std::string endpoint(std::string_view name) const override { return "fake:" + std::string(name); }

 private:
  struct Server {
    bool busy = false;
    std::uint32_t peer_pid = 0;
    bool stall_new = false;
    std::deque<std::shared_ptr<FakePipeStream>> pending;
  };
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, Server, std::less<>> servers_;
  int attempts_ = 0;
};

}  // namespace desktop::platform::fake
