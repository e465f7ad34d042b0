/*
 * Exercises the process host, the sidecar process behind it, the shell bridge and the dismiss
 * handler against a fake launcher and a fake desktop. The fixture plants a binary file in a
 * private resource directory; the host looks it up, launches it through the launcher, and the
 * tests read the launcher's list of children to see what was started or killed. Window and event
 * work given to the desktop waits in a queue until drain_main runs it, so a test must drain before
 * it looks at the result. Outcomes that have no return value are checked through the captured log.
 */
#include "services/pelda_ipc/lifecycle_host.h"

#include <fstream>

#include "core_fixture.h"
#include "fakes/companion.h"
#include "platform/fake/fake_process.h"
#include "services/navigation_intent/navigation_intent_store.h"
#include "services/pelda_ipc/shell_bridge.h"

namespace desktop::services::pelda_ipc {
namespace {

using platform::fake::FakeProcessLauncher;

// The host's initializer uses the launcher, the desktop and the intents, so these must stay
// declared above it. The constructor body runs after all members exist, so the host is built
// before the resource directory is set and has to resolve the binary path later, when it starts.
class HostTest : public CoreFixture {
 protected:
  HostTest() {
    desktop_->set_resource_dir(resources.path());
    std::filesystem::create_directories(binary.parent_path());
    std::ofstream(binary) << "#!/bin/sh\n";
  }
  // Runs before any member or the base fixture is destroyed, so the host can still be stopped
  // through them. The result is dropped because many tests have already stopped the host or never
  // started it.
  ~HostTest() override { (void)call(host->stop()); }

  fakes::PrivateRuntimeDir resources;
  std::filesystem::path binary = pelda_binary_path(resources.path());
  std::shared_ptr<FakeProcessLauncher> launcher = std::make_shared<FakeProcessLauncher>();
  std::shared_ptr<fakes::FakePeldaDesktop> desktop_ = std::make_shared<fakes::FakePeldaDesktop>();
  std::shared_ptr<navigation_intent::NavigationIntentStore> intents =
      std::make_shared<navigation_intent::NavigationIntentStore>(clock);
  std::shared_ptr<PeldaProcessHost> host = std::make_shared<PeldaProcessHost>(
      desktop_, holder, capture, PeldaHostOptions{launcher, pipes, intents, clock, rt});
};

TEST_F(HostTest, AMissingBinaryIsLookedForAgainAtTheNextStart) {
  // Undoes what the constructor planted, so the start fails at the lookup and the launcher is
  // never asked for a child.
  std::filesystem::remove(binary);
  auto started = call(host->start());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Pelda binary not found at " + binary.string());
  EXPECT_TRUE(logs.contains(
      "⚠️ Pelda binary not found at " + binary.string() + " (pelda features disabled)",
      log::Level::Warn));
  EXPECT_TRUE(logs.contains("🔮 Pelda binary path: " + binary.string()));
  EXPECT_FALSE(call(host->is_running()));
  EXPECT_TRUE(launcher->children().empty());

  // The same host object is started again, so a remembered miss from the first attempt would make
  // this fail.
  std::ofstream(binary) << "#!/bin/sh\n";
  ASSERT_TRUE(call(host->start()).ok());
  EXPECT_TRUE(call(host->is_running()));
  ASSERT_EQ(launcher->children().size(), 1u);
  EXPECT_EQ(launcher->children()[0].executable, binary);
  EXPECT_TRUE(launcher->children()[0].args.empty());
  EXPECT_TRUE(logs.contains("✅ Pelda IPC client started with auto-reconnect"));
}

TEST_F(HostTest, ANewStartEndsTheOldChildAndTheOldLink) {
  ASSERT_TRUE(call(host->start()).ok());
  // No stop comes in between: the second start itself has to end the first instance.
  ASSERT_TRUE(call(host->start()).ok());
  auto children = launcher->children();
  ASSERT_EQ(children.size(), 2u);
  // Killed and reaped before the second was started; the second runs.
  EXPECT_TRUE(children[0].killed);
  // An empty exit code means the child has not ended.
  EXPECT_FALSE(children[1].exit_code);
  // Exactly one, because the first start had no earlier link to terminate. The second one tries to
  // say goodbye on a link with nobody at the other end.
  EXPECT_EQ(logs.count("[PeldaIPC] Termination message was not delivered"), 1u);
  EXPECT_TRUE(call(host->is_running()));
}

TEST_F(HostTest, StopWithAndWithoutACore) {
  ASSERT_TRUE(call(host->start()).ok());
  ASSERT_TRUE(call(host->stop()).ok());
  EXPECT_FALSE(call(host->is_running()));
  EXPECT_TRUE(launcher->children()[0].killed);
  // The link's shutdown has taken the dismiss listener away.
  EXPECT_EQ(desktop_->listeners(), 0u);

  // A start that failed after its instance was made: stop ends that instance.
  std::filesystem::remove(binary);
  EXPECT_FALSE(call(host->start()).ok());
  EXPECT_TRUE(call(host->stop()).ok());
  // With nothing left to end, a further stop still reports success.
  EXPECT_TRUE(call(host->stop()).ok());
  // The one child is from the first start; the failed start added none.
  EXPECT_EQ(launcher->children().size(), 1u);
}

TEST_F(HostTest, FailuresOfTheProcessComeBackWithTheirPrefix) {
  // Used directly, without the host, so the error texts of each step can be seen on their own.
  SidecarPeldaProcess process(launcher, binary);
  launcher->fail_next_start("No such file or directory");
  EXPECT_EQ(process.launch().error(), "Launch Pelda: No such file or directory");
  // The scripted failure applies to one launch, and a failed launch does not keep the next from
  // working.
  ASSERT_TRUE(process.launch().ok());
  // A running child is kept; nothing new starts.
  ASSERT_TRUE(process.launch().ok());
  EXPECT_EQ(launcher->children().size(), 1u);
  EXPECT_EQ(process.child_process_id(), launcher->children()[0].id);
  // An ended child is replaced.
  launcher->finish(0, 1);
  ASSERT_TRUE(process.launch().ok());
  ASSERT_EQ(launcher->children().size(), 2u);

  // Index 1 is the replacement child. A stop that fails at the kill, or after it at the wait,
  // keeps the child, so each following stop tries again: the first fails with the kill's error,
  // the second with the wait's, and the third succeeds and clears the id.
  launcher->fail_kill(1, "Operation not permitted");
  EXPECT_EQ(call(process.stop()).error(), "Stop Pelda: Operation not permitted");
  launcher->fail_wait(1, "No child processes");
  EXPECT_EQ(call(process.stop()).error(), "Reap Pelda: No child processes");
  EXPECT_TRUE(call(process.stop()).ok());
  EXPECT_EQ(process.child_process_id(), std::nullopt);
  // Stopped for good.
  EXPECT_TRUE(process.launch().ok());
  // After a completed stop, launch reports success but starts nothing, so the count stays at 2.
  EXPECT_EQ(launcher->children().size(), 2u);
}

TEST_F(HostTest, TheBridgeReachesTheShell) {
  PeldaShellBridge bridge(desktop_, intents);
  bridge.emit("navigate_to_url", nlohmann::json{{"url", "/"}});
  bridge.focus_main_window();
  EXPECT_TRUE(desktop_->calls().empty());  // only on the main thread
  desktop_->drain_main();
  // Queued work runs in the order it was requested: the emit first, then the three window steps of
  // the focus call.
  EXPECT_EQ(desktop_->calls(),
            (std::vector<std::string>{R"(emit navigate_to_url {"url":"/"})", "show main",
                                      "unminimize main", "focus main"}));
  EXPECT_TRUE(logs.contains("[PeldaIPC] Focused main window"));

  // Each window step is still tried after the one before it failed, which is why all three
  // messages appear. Failing to show or unminimize is a warning; failing to focus is an error.
  desktop_->fail_window_actions("gone");
  bridge.focus_main_window();
  desktop_->drain_main();
  EXPECT_TRUE(logs.contains("[PeldaIPC] Failed to show main window: gone", log::Level::Warn));
  EXPECT_TRUE(logs.contains("[PeldaIPC] Failed to unminimize main window: gone", log::Level::Warn));
  EXPECT_TRUE(logs.contains("[PeldaIPC] Failed to focus main window: gone", log::Level::Error));

  desktop_->remove_main_window();
  // The first focus call logged a success, which would otherwise break the negative check below.
  logs.clear();
  bridge.focus_main_window();
  desktop_->drain_main();
  EXPECT_TRUE(logs.contains("[PeldaIPC] Main window not found, cannot focus", log::Level::Error));
  EXPECT_FALSE(logs.contains("Focused main window"));

  bridge.store_pending_navigation("nav-1-0", nlohmann::json{{"url", "/x"}});
  EXPECT_EQ(intents->take(), (nlohmann::json{{"url", "/x"}}));
  // With no store the call has nothing to write to and must simply return; getting past it is the
  // check.
  PeldaShellBridge without_store(desktop_, nullptr);
  without_store.store_pending_navigation("nav-1-1", nlohmann::json{{"url", "/y"}});

  int dismissed = 0;
  // The callback holds a reference to a local variable, so it is removed again before the test
  // ends.
  bridge.listen_dismiss([&] { ++dismissed; });
  EXPECT_TRUE(logs.contains("[PeldaIPC] Event listeners set up"));
  bridge.emit("pelda_dismiss_internal", nullptr);
  desktop_->drain_main();
  EXPECT_EQ(dismissed, 1);
  bridge.unlisten_dismiss();
  bridge.emit("pelda_dismiss_internal", nullptr);
  desktop_->drain_main();
  // The event was emitted again after the listener was removed, so the count stays at 1.
  EXPECT_EQ(dismissed, 1);
}

TEST_F(HostTest, ADismissRestoresTheCaptureStateWhileTheCoreLives) {
  auto end = connect_overlay();
  set_capture(true, "M", "notes");
  auto handler = restore_on_dismiss(core, rt);
  handler();
  // The line is rebuilt from the current capture state, here meeting M being captured, and not
  // from what the overlay showed before.
  EXPECT_EQ(end->read_line(10s),
            R"({"type":"state_update","state":"expandedInMeeting","expandedKind":"inMeeting",)"
            R"("captureMode":"capturing","meetingId":"M"})");

  // A second core that is never run. The handler must not keep it alive: once the last outside
  // reference is gone, calling the handler does nothing.
  auto gone = std::make_shared<PeldaIpcCore>(std::make_shared<PeldaTransport>(pipes), shell,
                                             process, capture, PeldaCoreOptions{clock, rt, 1});
  auto late = restore_on_dismiss(gone, rt);
  gone.reset();
  // Lines logged by the first dismissal must not count against the late one.
  logs.clear();
  late();
  EXPECT_FALSE(logs.contains("Dismiss: restoring"));
}

}  // namespace
}  // namespace desktop::services::pelda_ipc
