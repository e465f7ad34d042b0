/*
 * Joins two stream ends through a shared link in memory, so client and server code can talk
 * without a real pipe. connect() makes the link, returns side 0 to the client and queues side 1,
 * which the test collects with accept(). A write appends to the other side's buffer, and a read
 * takes from its own. One mutex and one condition variable per link serve both directions, so
 * every change wakes all waiters and each rechecks its own condition.
 */
#include "platform/fake/fake_pipe.h"

#include <condition_variable>

namespace desktop::platform::fake {

// bytes[i] holds what side i has still to read.
struct FakePipeStream::Link {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<char> bytes[2];
  bool closed = false;
  bool reset = false;
  std::uint32_t server_pid = 0;      // what side 0 reports as its peer
  bool stalled[2] = {false, false};  // side i's writes block
  int passes[2] = {0, 0};
  int blocked[2] = {0, 0};
};

FakePipeStream::FakePipeStream(std::shared_ptr<Link> link, int side)
    : link_(std::move(link)), side_(side) {}

FakePipeStream::~FakePipeStream() {
  // Closing is a property of the link, so destroying either end closes both.
  close();
}

Result<std::size_t> FakePipeStream::read(std::span<char> buffer) {
  std::unique_lock lock(link_->mutex);
  auto& in = link_->bytes[side_];
  // Bytes written before a close can still be read; after them, read() returns 0 as end of stream.
  // A reset instead fails at once, even with bytes left.
  link_->changed.wait(lock, [&] { return !in.empty() || link_->closed; });
  if (link_->reset) return Err(std::string("Connection reset by peer"));
  // A short buffer takes only part: with 10 bytes waiting and room for 4, 4 are returned and 6
  // stay for the next read.
  std::size_t n = std::min(buffer.size(), in.size());
  std::copy_n(in.begin(), n, buffer.begin());
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

Status FakePipeStream::write(std::string_view bytes) {
  std::unique_lock lock(link_->mutex);
  if (link_->stalled[side_]) {
    ++link_->blocked[side_];
    link_->changed.notify_all();
    // A stalled write waits for a close, the end of the stall, or a pass from let_through().
    link_->changed.wait(
        lock, [&] { return link_->closed || !link_->stalled[side_] || link_->passes[side_] > 0; });
    --link_->blocked[side_];
    // A pass is spent only if the stall is still on. With two writes blocked and let_through(1),
    // one goes ahead and the other finds no pass left and keeps waiting.
    if (!link_->closed && link_->stalled[side_]) --link_->passes[side_];
  }
  if (link_->closed) return Err(std::string("The pipe is being closed."));
  link_->bytes[1 - side_].insert(link_->bytes[1 - side_].end(), bytes.begin(), bytes.end());
  link_->changed.notify_all();
  return {};
}

void FakePipeStream::close() {
  std::lock_guard lock(link_->mutex);
  link_->closed = true;
  link_->changed.notify_all();
}

void FakePipeStream::reset() {
  std::lock_guard lock(link_->mutex);
  link_->closed = true;
  link_->reset = true;
  link_->changed.notify_all();
}

Result<std::uint32_t> FakePipeStream::peer_process_id() const {
  std::lock_guard lock(link_->mutex);
  return link_->server_pid;
}

void FakePipeStream::stall_peer_writes(bool stalled) {
  std::lock_guard lock(link_->mutex);
  link_->stalled[1 - side_] = stalled;
  // Unused passes are dropped, so call let_through() after starting a stall, not before.
  link_->passes[1 - side_] = 0;
  link_->changed.notify_all();
}

void FakePipeStream::let_through(int writes) {
  std::lock_guard lock(link_->mutex);
  link_->passes[1 - side_] += writes;
  link_->changed.notify_all();
}

int FakePipeStream::stalled_writes() const {
  std::lock_guard lock(link_->mutex);
  return link_->blocked[1 - side_];
}

bool FakePipeStream::is_closed() const {
  std::lock_guard lock(link_->mutex);
  return link_->closed;
}

std::optional<std::string> FakePipeStream::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(link_->mutex);
  auto& in = link_->bytes[side_];
  auto has_line = [&] { return std::find(in.begin(), in.end(), '\n') != in.end(); };
  // A close also ends the wait, but a complete line already buffered is still returned. An
  // unfinished line stays in the buffer and the result is empty.
  if (!link_->changed.wait_for(lock, timeout, [&] { return has_line() || link_->closed; }) ||
      !has_line())
    return std::nullopt;
  auto end = std::find(in.begin(), in.end(), '\n');
  std::string line(in.begin(), end);
  // The newline is removed but not returned: "ab\ncd" gives "ab" and leaves "cd".
  in.erase(in.begin(), end + 1);
  return line;
}

void FakePipeConnector::listen(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Indexing creates the entry if it is absent and keeps an existing one with its settings. The
  // setters below index the same way, so calling one of them also starts listening on that name.
  servers_[name];
}

void FakePipeConnector::stop_listening(const std::string& name) {
  std::lock_guard lock(mutex_);
  servers_.erase(name);
}

void FakePipeConnector::set_peer_process_id(const std::string& name, std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  servers_[name].peer_pid = pid;
}

void FakePipeConnector::stall_new_connections(const std::string& name, bool stalled) {
  std::lock_guard lock(mutex_);
  servers_[name].stall_new = stalled;
}

void FakePipeConnector::set_busy(const std::string& name, bool busy) {
  std::lock_guard lock(mutex_);
  servers_[name].busy = busy;
}

std::shared_ptr<FakePipeStream> FakePipeConnector::accept(const std::string& name,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [&] {
    // The name is looked up on each check, so accept() may start before listen(), and an entry
    // erased during the wait is not touched.
    auto it = servers_.find(name);
    return it != servers_.end() && !it->second.pending.empty();
  };
  if (!arrived_.wait_for(lock, timeout, ready)) return nullptr;
  auto& pending = servers_.find(name)->second.pending;
  auto end = pending.front();
  pending.pop_front();
  return end;
}

int FakePipeConnector::connect_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

Result<std::shared_ptr<PipeStream>> FakePipeConnector::connect(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Failed attempts count as well.
  ++attempts_;
  auto it = servers_.find(name);
  if (it == servers_.end()) return Err(std::string("The system cannot find the file specified."));
  if (it->second.busy) return Err(std::string("All pipe instances are busy."));
  auto link = std::make_shared<FakePipeStream::Link>();
  link->server_pid = it->second.peer_pid;
  // Side 0 is the client, so its writes are stalled from the very first one, before the test has
  // accepted the other end.
  link->stalled[0] = it->second.stall_new;
  it->second.pending.push_back(std::make_shared<FakePipeStream>(link, 1));
  arrived_.notify_all();
  return std::shared_ptr<PipeStream>(std::make_shared<FakePipeStream>(link, 0));
}

}  // namespace desktop::platform::fake
