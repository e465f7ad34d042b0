// The fakes other tests drive the pipe, process, keep-awake and toast seams with.
#include <thread>
#include <gtest/gtest.h>

#include "platform/fake/fake_keep_awake.h"
#include "platform/fake/fake_notifier.h"
#include "platform/fake/fake_pipe.h"
#include "platform/fake/fake_process.h"

namespace desktop::platform::fake {
namespace {

using namespace std::chrono_literals;
// Only a limit for waits that should end much sooner.
constexpr std::chrono::milliseconds WAIT = 5s;

TEST(FakePipe, RefusesMissingAndBusyPipesAtOnce) {
  FakePipeConnector pipes;
  EXPECT_FALSE(pipes.connect("overlay").ok());
  pipes.listen("overlay");
  pipes.set_busy("overlay", true);
  EXPECT_FALSE(pipes.connect("overlay").ok());
  pipes.set_busy("overlay", false);
  EXPECT_TRUE(pipes.connect("overlay").ok());
  // Refused attempts count too: one missing, one busy, one connected.
  EXPECT_EQ(pipes.connect_attempts(), 3);
}

TEST(FakePipe, CarriesBytesBothWaysAndCloseEndsABlockedRead) {
  FakePipeConnector pipes;
  pipes.listen("overlay");
  auto client = pipes.connect("overlay");
  ASSERT_TRUE(client.ok());
  auto server = pipes.accept("overlay", WAIT);
  ASSERT_NE(server, nullptr);

  // One whole line and the start of a second. read_line() gives the first without its newline and
  // must not hand out the rest.
  ASSERT_TRUE((*client)->write("{\"type\":\"pid\"}\n{\"par").ok());
  EXPECT_EQ(server->read_line(WAIT), "{\"type\":\"pid\"}");
  EXPECT_EQ(server->read_line(10ms), std::nullopt);  // incomplete line stays

  ASSERT_TRUE(server->write("hello").ok());
  char buf[16];
  // Returns what is there, 5 bytes, without waiting to fill the 16.
  auto n = (*client)->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string_view(buf, *n), "hello");

  // Closes from another thread because the read below may already be blocking this one. If the
  // close comes first, the read gives the same result.
  std::thread closer([&] { server->close(); });
  auto end = (*client)->read(buf);  // blocks until the server end closes
  closer.join();
  ASSERT_TRUE(end.ok());
  // Zero bytes is the normal end of the stream, not an error; writing after it does fail.
  EXPECT_EQ(*end, 0u);
  EXPECT_FALSE((*client)->write("x").ok());
}

TEST(FakeProcess, StartPollKillWaitAndInjectedFailures) {
  FakeProcessLauncher launcher;
  // Used up by the next start. The failed start creates no child, so index 0 below is the first
  // one that succeeded.
  launcher.fail_next_start("not found");
  auto failed = launcher.start("/opt/app/binaries/companion", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "not found");

  auto child = launcher.start("/opt/app/binaries/companion", {"--flag"});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->try_wait().value(), std::nullopt);
  // Applies to one kill of child 0; the second attempt goes through.
  launcher.fail_kill(0, "denied");
  EXPECT_FALSE((*child)->kill().ok());
  EXPECT_TRUE((*child)->kill().ok());
  EXPECT_EQ((*child)->try_wait().value(), FakeProcessLauncher::KILLED_EXIT_CODE);
  EXPECT_EQ((*child)->wait().value(), FakeProcessLauncher::KILLED_EXIT_CODE);
  EXPECT_TRUE(launcher.children()[0].killed);
  EXPECT_EQ(launcher.children()[0].args, std::vector<std::string>{"--flag"});

  auto second = launcher.start("/opt/app/binaries/companion", {});
  // Ends child 1 with exit code 3.
  std::thread ender([&] { launcher.finish(1, 3); });
  EXPECT_EQ((*second)->wait().value(), 3);  // blocks until the child ends
  ender.join();
  EXPECT_TRUE((*second)->kill().ok());  // already ended: nothing to do
  // The kill came after the child had ended by itself, so it is not counted as killed.
  EXPECT_FALSE(launcher.children()[1].killed);
}

TEST(FakeKeepAwake, HoldsUntilReleasedAndRefusesOnDemand) {
  FakeKeepAwake keep_awake;
  {
    auto on = keep_awake.request({true, true, true});
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(keep_awake.held(), (std::vector<KeepAwakeFlags>{{true, true, true}}));
  }
  EXPECT_TRUE(keep_awake.held().empty());
  EXPECT_EQ(keep_awake.releases(), 1);
  keep_awake.refuse_next("Access is denied.");
  // An injected refusal applies even to a request with all flags off, and it still counts in
  // requests().
  auto refused = keep_awake.request({});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "system: Access is denied.");
  EXPECT_EQ(keep_awake.requests(), 2);
}

TEST(FakeNotifier, RecordsRefusesAndActivates) {
  FakeNotifier notifier;
  notifier.refuse_next("no service");
  EXPECT_FALSE(notifier.show({"app", "t", "b", {}, {}}).ok());
  int clicks = 0;
  ASSERT_TRUE(notifier.show({"app", "title", "1 task", [&] { ++clicks; }, {}}).ok());
  // The refused toast is not recorded, so index 0 is the second one.
  ASSERT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(notifier.shown()[0].body, "1 task");
  // The click runs on another thread, and joining it before the check lets `clicks` be a plain
  // int.
  std::thread([&] { notifier.activate(0); }).join();
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace desktop::platform::fake
