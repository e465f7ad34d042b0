#include "platform/fake/fake_pipe.h"

#include <condition_variable>

namespace desktop::platform::fake {

// bytes[i] holds what side i has still to read.
struct FakePipeStream::Link {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<char> bytes[2];
  bool closed = false;
};

FakePipeStream::FakePipeStream(std::shared_ptr<Link> link, int side)
    : link_(std::move(link)), side_(side) {}

FakePipeStream::~FakePipeStream() {
  close();
}

Result<std::size_t> FakePipeStream::read(std::span<char> buffer) {
  std::unique_lock lock(link_->mutex);
  auto& in = link_->bytes[side_];
  link_->changed.wait(lock, [&] { return !in.empty() || link_->closed; });
  std::size_t n = std::min(buffer.size(), in.size());
  std::copy_n(in.begin(), n, buffer.begin());
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

Status FakePipeStream::write(std::string_view bytes) {
  std::lock_guard lock(link_->mutex);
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

std::optional<std::string> FakePipeStream::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(link_->mutex);
  auto& in = link_->bytes[side_];
  auto has_line = [&] { return std::find(in.begin(), in.end(), '\n') != in.end(); };
  if (!link_->changed.wait_for(lock, timeout, [&] { return has_line() || link_->closed; }) ||
      !has_line())
    return std::nullopt;
  auto end = std::find(in.begin(), in.end(), '\n');
  std::string line(in.begin(), end);
  in.erase(in.begin(), end + 1);
  return line;
}

void FakePipeConnector::listen(const std::string& name) {
  std::lock_guard lock(mutex_);
  servers_[name];
}

void FakePipeConnector::stop_listening(const std::string& name) {
  std::lock_guard lock(mutex_);
  servers_.erase(name);
}

void FakePipeConnector::set_busy(const std::string& name, bool busy) {
  std::lock_guard lock(mutex_);
  servers_[name].busy = busy;
}

std::shared_ptr<FakePipeStream> FakePipeConnector::accept(const std::string& name,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [&] {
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
  ++attempts_;
  auto it = servers_.find(name);
  if (it == servers_.end()) return Err(std::string("The system cannot find the file specified."));
  if (it->second.busy) return Err(std::string("All pipe instances are busy."));
  auto link = std::make_shared<FakePipeStream::Link>();
  it->second.pending.push_back(std::make_shared<FakePipeStream>(link, 1));
  arrived_.notify_all();
  return std::shared_ptr<PipeStream>(std::make_shared<FakePipeStream>(link, 0));
}

}  // namespace desktop::platform::fake
