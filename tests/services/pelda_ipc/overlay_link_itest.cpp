// The link over the real socket to the companion stand-in, in real time.
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include "audio/capture_controller.h"
#include "fakes/companion.h"
#include "fakes/test_paths.h"
#include "fakes/log_capture.h"
#include "fakes/pelda_fakes.h"
#include "platform/linux/linux_platform.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "services/pelda_ipc/core.h"

namespace desktop::services::pelda_ipc {
namespace {

using namespace std::chrono_literals;

// Runs a real core on the system clock against a separate companion process, so the waits here
// take real time and need generous limits.
class OverlayLink : public ::testing::Test {
 protected:
  // The body runs after the core and its connector were built, so they must look the variable up
  // when connecting, not when constructed. It applies to the whole test process.
  OverlayLink() { ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
  ~OverlayLink() override {
    // Set only by start and cleared by a test that has done its own shutdown. Shutdown comes first
    // because it is what makes run return, and run must be over before the members it uses are
    // destroyed.
    if (running) {
      auto stopping = rt->spawn(core->shutdown());
      EXPECT_TRUE(stopping.wait_for(10s).ok());
      EXPECT_TRUE(running->wait_for(10s).ok());
    }
    rt->shutdown(1000ms);
  }

  void start(std::optional<std::uint32_t> launched_pid) {
    // The pid has to be in place before the first connection, which compares it with the pid at
    // the other end of the socket.
    process->set_pid(launched_pid);
    running = rt->spawn(core->run());
  }

  fakes::PrivateRuntimeDir dir;
  fakes::LogCapture logs{log::Level::Debug};
  // Declared after the directory it works in, so it is gone before that directory is.
  std::unique_ptr<fakes::CompanionStandIn> standin =
      fakes::CompanionStandIn::start(fakes::binary_dir() + "/companion", dir.path());
  std::shared_ptr<runtime::Runtime> rt =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "pelda", .threads = 2});
  std::shared_ptr<fakes::FakePeldaProcess> process = std::make_shared<fakes::FakePeldaProcess>();
  // The last option is this process's own pid, which the core announces in its greeting.
  std::shared_ptr<PeldaIpcCore> core = std::make_shared<PeldaIpcCore>(
      std::make_shared<PeldaTransport>(platform::linux::make_unix_socket_pipe_connector()),
      std::make_shared<fakes::FakePeldaShell>(), process, std::make_shared<records::CaptureState>(),
      PeldaCoreOptions{std::make_shared<runtime::SystemClock>(), rt,
                       static_cast<std::uint32_t>(::getpid())});
  std::optional<runtime::JoinHandle<void>> running;
};

TEST_F(OverlayLink, GreetsShowsTheStateAndGreetsAgainAfterTheCompanionClosed) {
  ASSERT_TRUE(standin);
  start(static_cast<std::uint32_t>(standin->pid()));
  // Doubled braces are how fmt writes a literal brace; pid 4242 would give
  // {"pid":4242,"type":"pid"}.
  const auto hello = fmt::format(R"({{"pid":{},"type":"pid"}})", ::getpid());
  const std::string idle = R"({"type":"state_update","state":"crescentIdle"})";
  ASSERT_TRUE(standin->wait_for_lines(2)) << ::testing::PrintToString(standin->journal());
  EXPECT_EQ(standin->journal(), (std::vector<std::string>{hello, idle}));
  EXPECT_TRUE(
      logs.contains("[PeldaIPC] Connected to pelda at " + dir.path().string() + "/kestrum-pelda"));

  EXPECT_EQ(standin->control("close"), "ok");
  // The journal runs on across connections: two lines from the first and two from the second. The
  // longer limit leaves room for the reconnect delay.
  ASSERT_TRUE(standin->wait_for_lines(4, 20s)) << ::testing::PrintToString(standin->journal());
  EXPECT_EQ(standin->journal(), (std::vector<std::string>{hello, idle, hello, idle}));
  EXPECT_TRUE(logs.contains("[PeldaIPC] Connection lost, will reconnect..."));

  // What the companion sends comes back into the program's log.
  EXPECT_EQ(standin->control(R"(send {"type":"log","level":"warn","message":"from the overlay"})"),
            "ok");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The line arrives through the socket on another thread, so it is polled for.
  while (!logs.contains("[Pelda] from the overlay ", log::Level::Warn) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.contains("[Pelda] from the overlay ", log::Level::Warn));

  auto stopping = rt->spawn(core->shutdown());
  ASSERT_TRUE(stopping.wait_for(10s).ok());
  EXPECT_TRUE(running->wait_for(10s).ok());
  // Keeps the destructor from shutting the core down a second time.
  running.reset();
  // Once the companion has exited, nothing more can be added to its journal, so the last line
  // really is the last.
  EXPECT_EQ(standin->wait_exit(), 0);
  EXPECT_EQ(standin->journal().back(), R"({"type":"terminate"})");
}

TEST_F(OverlayLink, ASocketServedByAnotherProcessIsRefusedUnread) {
  ASSERT_TRUE(standin);
  // The companion we launched would be some other process.
  start(static_cast<std::uint32_t>(::getpid()));
  // The test's own pid was given as the launched one, while the socket reports the companion's, so
  // the two cannot match.
  auto refusal = fmt::format(
      "[PeldaIPC] Connection failed (attempt 1): Failed to connect to pelda pipe: peer pid {} is "
      "not the launched companion, retrying in 2s...",
      standin->pid());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!logs.contains(refusal) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.contains(refusal));
  // The pid is checked before the greeting is written, so the refused process receives nothing.
  EXPECT_TRUE(standin->journal().empty());
  EXPECT_FALSE(logs.contains("Connected to pelda at"));
}

}  // namespace
}  // namespace desktop::services::pelda_ipc
