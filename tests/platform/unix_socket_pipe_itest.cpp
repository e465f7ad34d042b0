/*
 * Exercises the Unix socket connector against sockets that the test itself binds in temporary
 * runtime directories. XDG_RUNTIME_DIR selects the directory and the pipe name becomes a file name
 * in it, so the variable has to be set before connect is called. One test goes through the ways a
 * connection can fail and the exact error text of each; the other follows a single connection from
 * connect and accept through both directions of traffic to its close.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <gtest/gtest.h>

#include "fakes/companion.h"
#include "platform/linux/linux_platform.h"

namespace desktop::platform {
namespace {

// Sets XDG_RUNTIME_DIR for one scope, or removes it when given null, and puts the former state
// back at the end. The environment belongs to the whole process, so instances must nest.
class RuntimeDirEnv {
 public:
  explicit RuntimeDirEnv(const char* value) {
    // Copied into a string, because a later setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    if (value)
      ::setenv("XDG_RUNTIME_DIR", value, 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeDirEnv() {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  // Empty when the variable was not set at all, which differs from set to an empty string: the
  // destructor then unsets it.
  std::optional<std::string> saved_;
};

// A listening socket of our own at `path`; `backlog` < 0 binds without listening.
int serve(const std::filesystem::path& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // bind creates the socket file and fails if the path already exists, so each call needs a fresh
  // name.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  // The caller owns the descriptor and closes it.
  return fd;
}

TEST(UnixSocketPipe, FailuresComeBackAtOnce) {
  fakes::PrivateRuntimeDir dir;
  fakes::PrivateRuntimeDir open_dir;
  ::chmod(open_dir.path().c_str(), 0755);
  auto connector = linux::make_unix_socket_pipe_connector();
  struct Case {
    const char* runtime_dir;
    std::string name;
    std::string error;
  } cases[] = {
      {nullptr, "kestrum-pelda", "XDG_RUNTIME_DIR is not set"},
      {"relative", "kestrum-pelda", "XDG_RUNTIME_DIR is not set"},
      {open_dir.path().c_str(), "kestrum-pelda",
       open_dir.path().string() + " is not a private runtime directory"},
      {dir.path().c_str(), "missing", "No such file or directory"},
      {dir.path().c_str(), "unserved", "Connection refused"},
  };
  // The file exists but nobody listens on it, which gives "Connection refused" instead of the
  // missing file's error.
  int unserved = serve(dir.path() / "unserved", -1);
  for (const auto& c : cases) {
    RuntimeDirEnv env(c.runtime_dir);
    auto stream = connector->connect(c.name);
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_EQ(stream.error(), c.error);
  }
  ::close(unserved);

  // A full backlog refuses at once instead of waiting for a free slot.
  RuntimeDirEnv env(dir.path().c_str());
  // Nothing accepts here, so connections stay queued. Linux still queues one with a backlog of 0,
  // so the second attempt is expected to be refused; the loop allows 16 so as not to depend on
  // that number.
  int busy = serve(dir.path() / "busy", 0);
  std::vector<std::shared_ptr<PipeStream>> held;
  std::optional<std::string> refused;
  for (int i = 0; i < 16 && !refused; ++i) {
    auto stream = connector->connect("busy");
    if (stream.ok())
      held.push_back(*stream);
    else
      refused = stream.error();
  }
  // An empty optional never equals the text, so this also fails if no attempt was refused.
  EXPECT_EQ(refused, "Resource temporarily unavailable");
  ::close(busy);
  // No socket is bound under this name: endpoint only builds the path.
  EXPECT_EQ(connector->endpoint("kestrum-pelda"), (dir.path() / "kestrum-pelda").string());
}

TEST(UnixSocketPipe, CarriesBytesReportsThePeerAndCloseEndsABlockedRead) {
  fakes::PrivateRuntimeDir dir;
  RuntimeDirEnv env(dir.path().c_str());
  // The kernel queues the connection, so connect can finish before accept is called on the same
  // thread.
  int server = serve(dir.path() / "p", 1);
  auto connector = linux::make_unix_socket_pipe_connector();
  auto stream = connector->connect("p");
  ASSERT_TRUE(stream.ok()) << stream.error();
  int peer = ::accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Both ends live in this process, so the peer's id is our own.
  EXPECT_EQ((*stream)->peer_process_id().value_or(0), static_cast<std::uint32_t>(::getpid()));

  ASSERT_TRUE((*stream)->write("hello\n").ok());
  char got[16] = {};
  // The 6 bytes leave the rest of the zeroed array untouched, which terminates the string for the
  // next check.
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), 6);
  EXPECT_STREQ(got, "hello\n");
  ASSERT_EQ(::send(peer, "back", 4, 0), 4);
  std::array<char, 16> buffer{};
  // A read returns what has arrived, 4 bytes here, without waiting to fill all 16.
  EXPECT_EQ((*stream)->read(buffer).value_or(0), 4u);

  std::optional<Result<std::size_t>> blocked;
  // The peer sends nothing more and stays open, so only close can end this read; otherwise the
  // join would hang.
  std::thread reader([&] { blocked = (*stream)->read(buffer); });
  (*stream)->close();
  reader.join();
  ASSERT_TRUE(blocked);
  // Closing counts as end of stream, a successful read of 0 bytes; an error would show up as 99,
  // more than the buffer can hold.
  EXPECT_EQ(blocked->value_or(99), 0u);
  EXPECT_FALSE((*stream)->write("x").ok());
  ::close(peer);
  ::close(server);
}

}  // namespace
}  // namespace desktop::platform
