// Pipes as AF_UNIX stream sockets in the user's private runtime directory.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <fmt/format.h>

#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {

namespace {

std::string system_error(int error) {
  return std::strerror(error);
}

class UnixSocketStream final : public PipeStream {
 public:
  UnixSocketStream(int fd, std::uint32_t peer_pid) : fd_(fd), peer_pid_(peer_pid) {}
  ~UnixSocketStream() override { ::close(fd_); }

  Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Err(system_error(errno));
    }
  }

  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (closed_.load()) return Err(system_error(EPIPE));
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(system_error(errno));
      if (n == 0) return Err(std::string("failed to write whole buffer"));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Shutting the socket down wakes a blocked recv or send; the descriptor itself stays valid
  // until the last owner is gone, so no other thread can be left holding a reused number.
  void close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  Result<std::uint32_t> peer_process_id() const override { return peer_pid_; }

 private:
  int fd_;
  std::uint32_t peer_pid_;
  std::atomic<bool> closed_{false};
};

class UnixSocketPipeConnector final : public PipeConnector {
 public:
  Result<std::shared_ptr<PipeStream>> connect(std::string_view name) override {
    auto path = socket_path(name);
    if (!path) return Err(path.error());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path->size() >= sizeof(address.sun_path)) return Err(system_error(ENAMETOOLONG));
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Err(system_error(errno));
    // Non-blocking, so a full backlog fails at once (EAGAIN) instead of waiting for a slot.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      int error = errno;
      ::close(fd);
      return Err(system_error(error));
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      int error = errno;
      ::close(fd);
      return Err(system_error(error));
    }
    if (peer.uid != ::getuid()) {
      ::close(fd);
      return Err(fmt::format("peer uid {} is not ours", peer.uid));
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::shared_ptr<PipeStream>(
        std::make_shared<UnixSocketStream>(fd, static_cast<std::uint32_t>(peer.pid)));
  }

  std::string endpoint(std::string_view name) const override {
    auto path = socket_path(name);
    return path ? *path : fmt::format("$XDG_RUNTIME_DIR/{}", name);
  }

 private:
  // Only the user's private runtime directory: a socket elsewhere could be anybody's.
  static Result<std::string> socket_path(std::string_view name) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || *dir != '/') return Err(std::string("XDG_RUNTIME_DIR is not set"));
    struct stat info {};
    if (::stat(dir, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0)
      return Err(fmt::format("{} is not a private runtime directory", dir));
    return fmt::format("{}/{}", dir, name);
  }
};

}  // namespace

std::shared_ptr<PipeConnector> make_unix_socket_pipe_connector() {
  return std::make_shared<UnixSocketPipeConnector>();
}

}  // namespace desktop::platform::linux
