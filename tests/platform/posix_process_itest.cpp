/*
 * Runs real child processes through the POSIX launcher and checks what their handles report: exit
 * codes, polling while they run, and death by a signal. The second test ties the launcher to the
 * socket connector, as the peer at the other end of the pipe must have the id of the child just
 * started. Its runtime directory is set in the environment before the launch, so that the child
 * can inherit it.
 */
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

#include "fakes/companion.h"
#include "fakes/test_paths.h"
#include "platform/linux/linux_platform.h"

namespace desktop::platform {
namespace {

using namespace std::chrono_literals;

TEST(PosixProcess, StartPollKillWait) {
  auto launcher = linux::make_posix_process_launcher();
  EXPECT_EQ(launcher->current_process_id(), static_cast<std::uint32_t>(::getpid()));

  auto quick = launcher->start("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_EQ((*quick)->wait().value_or(-1), 3);
  // Asked again after it was reaped: the same answer, no signal to a reused id.
  EXPECT_EQ((*quick)->try_wait().value_or(std::nullopt), 3);
  EXPECT_TRUE((*quick)->kill().ok());

  auto slow = launcher->start("/bin/sleep", {"30"});
  ASSERT_TRUE(slow.ok());
  EXPECT_GT((*slow)->id(), 0u);
  auto running = (*slow)->try_wait();
  ASSERT_TRUE(running.ok());
  // An empty value inside a good result means still running; an error would be a failed poll.
  EXPECT_EQ(*running, std::nullopt);
  ASSERT_TRUE((*slow)->kill().ok());
  // A death by signal is reported as 128 plus its number, as shells do: 137 for SIGKILL.
  EXPECT_EQ((*slow)->wait().value_or(-1), 128 + 9);

  auto missing = launcher->start("/nonexistent/KestrumNative", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(PosixProcess, TheCompanionServesThePipeUnderTheChildsId) {
  fakes::PrivateRuntimeDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto launcher = linux::make_posix_process_launcher();
  auto child = launcher->start(fakes::binary_dir() + "/binaries/KestrumNative", {});
  ASSERT_TRUE(child.ok()) << child.error();
  auto standin = fakes::CompanionStandIn::attach(dir.path());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!standin->control("connected") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  auto pipes = linux::make_unix_socket_pipe_connector();
  auto stream = pipes->connect("kestrum-pelda");
  ASSERT_TRUE(stream.ok()) << stream.error();
  // The fallback of 0 is never a child's id, so an unknown peer fails here.
  EXPECT_EQ((*stream)->peer_process_id().value_or(0), (*child)->id());
  ASSERT_TRUE((*child)->kill().ok());
  EXPECT_EQ((*child)->wait().value_or(-1), 128 + 9);
}

}  // namespace
}  // namespace desktop::platform
