// The launcher the end-to-end tests start the program with hands it the standard descriptors
// only: a server of the test that it stops must leave its port refusing connections, however
// long the program (and what it starts) runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "e2e/program.h"

namespace desktop::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback listener without close-on-exec, as a library may leave one; its port.
int listen_on_loopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    return -1;
  port = ntohs(at.sin_port);
  return fd;
}

// What a descriptor is, as /proc shows it: "socket:[N]", "pipe:[N]" or a file's path.
std::string target_of(const fs::path& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}
std::string target_of(int own_fd) {
  return target_of(fs::path("/proc/self/fd") / std::to_string(own_fd));
}

bool refused(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  close(fd);
  return !connected;
}

TEST(ProgramLauncher, HandsTheStartedProgramOnlyTheStandardDescriptors) {
  int port = 0;
  int listener = listen_on_loopback(port);
  ASSERT_GE(listener, 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const fs::path output = fs::temp_directory_path() / ("launcher-" + std::to_string(getpid()));
  const std::set<std::string> ours = {target_of(listener), target_of(pipe_ends[0]),
                                      target_of(pipe_ends[1])};

  for (bool with_output : {false, true}) {
    SCOPED_TRACE(with_output ? "output to a file" : "output inherited");
    Process child({"sleep", "60"}, environment_with({}), with_output ? output : fs::path());
    ASSERT_TRUE(child.started());
    // Judged by what each descriptor is, not by how many there are: the started program's own
    // start-up (its loader reading the library cache) holds one beyond the three for a moment.
    std::set<std::string> open, inherited;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
      const std::string fd = entry.path().filename().string();
      open.insert(fd);
      if (ours.contains(target_of(entry.path()))) inherited.insert(fd);
    }
    EXPECT_TRUE(inherited.empty())
        << "the started program holds the test's descriptors " << testing::PrintToString(inherited);
    for (const char* standard : {"0", "1", "2"}) EXPECT_TRUE(open.contains(standard)) << standard;
    if (with_output) {
      const fs::path fd_dir = "/proc/" + std::to_string(child.pid()) + "/fd";
      EXPECT_EQ(fs::read_symlink(fd_dir / "1"), output);
      EXPECT_EQ(fs::read_symlink(fd_dir / "2"), output);
    }
    child.stop();
    child.wait(30s);
  }

  // The port refuses once the test closes its listener, while a started program still runs.
  Process child({"sleep", "60"}, environment_with({}));
  ASSERT_TRUE(child.started());
  close(listener);
  EXPECT_TRUE(refused(port)) << "the started program holds the test's listening socket";
  child.stop();
  child.wait(30s);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  fs::remove(output);
}

}  // namespace
}  // namespace desktop::e2e
