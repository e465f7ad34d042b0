/*
 * Checks mute detection at two levels: the MuteTracker on its own, as a plain sequence of
 * observations, and the OsMuteMonitor running against a fake audio host. A test scripts the host
 * (mutes, errors, a hanging detach), binds the monitor to a device, then reads the outcome from
 * two places that must agree: the events on the recording bus and the os_muted flag in the shared
 * capture state. Reports may arrive from the monitor's own thread, so tests wait for an event
 * count before comparing.
 */
#include "audio/manager/os_mute/monitor.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "audio/manager/os_mute/platform_endpoint.h"
#include "audio/recording_bus.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"

using desktop::records::CaptureState;

namespace desktop::audio::manager::os_mute {
namespace {

using records::AppEvent;
using records::CaptureInputMuted;
using records::CaptureInputUnmuted;

struct Fixture {
  // "mic" is made the default input so that a bind without an id resolves to a device whose mute
  // the test controls.
  Fixture() {
    host->add_device({.endpoint = "mic", .name = "Desk Mic"});
    host->add_device({.endpoint = "other", .name = "Other Mic"});
    host->set_default_input("mic");
  }
  std::unique_ptr<OsMuteMonitor> start() {
    return OsMuteMonitor::start(platform_mute_endpoint_factory(host), bus, state);
  }
  bool os_muted() { return state->lock()->os_muted; }

  std::shared_ptr<platform::fake::FakeAudioHost> host =
      std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<testing::RecordingBus> bus = std::make_shared<testing::RecordingBus>();
  std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
};

// A report is due when the muted state changes, or when the name changes while muted. Undetermined
// counts as not muted: after Unmuted it yields nothing, but after Muted it withdraws the mute, and
// that withdrawal carries no name even though "B" was passed in. A missing name is compared like
// any other value, so the second Muted without a name is silent.
TEST(MuteTracker, ReportsOnlyChanges) {
  MuteTracker t;
  const std::optional<std::string> a = "A", b = "B";
  EXPECT_EQ(t.observe(EndpointMuteState::Unmuted, a), std::nullopt);
  EXPECT_EQ(t.observe(EndpointMuteState::Undetermined, a), std::nullopt);
  EXPECT_EQ(t.observe(EndpointMuteState::Muted, a), (MuteReport{true, a}));
  EXPECT_EQ(t.observe(EndpointMuteState::Muted, a), std::nullopt);
  EXPECT_EQ(t.observe(EndpointMuteState::Muted, b), (MuteReport{true, b}));
  EXPECT_EQ(t.observe(EndpointMuteState::Undetermined, b), (MuteReport{false, std::nullopt}));
  EXPECT_EQ(t.observe(EndpointMuteState::Muted, std::nullopt), (MuteReport{true, std::nullopt}));
  EXPECT_EQ(t.observe(EndpointMuteState::Muted, std::nullopt), std::nullopt);
}

TEST(OsMuteMonitor, ReportsMuteAndUnmuteOfTheBoundEndpoint) {
  Fixture f;
  auto monitor = f.start();
  // Muted before the bind, so the first report has to come from the state read while binding, not
  // from a change notification.
  f.host->set_muted("mic", true);
  monitor->bind("mic", "Desk Mic");  // already muted: reported at once
  ASSERT_TRUE(f.bus->wait_for(1));
  EXPECT_TRUE(f.os_muted());
  // Neither this repeat nor the change on the unbound device may produce an event. The comparison
  // of the whole list below would show either as an extra entry.
  f.host->set_muted("mic", true);  // a volume notification while muted
  f.host->set_muted("other", false);
  f.host->set_muted("mic", false);
  ASSERT_TRUE(f.bus->wait_for(2));
  const std::vector<AppEvent> expected = {CaptureInputMuted{"Desk Mic"}, CaptureInputUnmuted{}};
  EXPECT_EQ(f.bus->events(), expected);
  EXPECT_FALSE(f.os_muted());
  monitor->stop();
}

TEST(OsMuteMonitor, UnbindWithdrawsAndRebindReportsAgain) {
  Fixture f;
  auto monitor = f.start();
  f.host->set_muted("mic", true);
  f.host->set_muted("other", true);
  monitor->bind(std::nullopt, std::nullopt);  // the default input, no name
  monitor->unbind();
  monitor->bind("mic", "Desk Mic");
  // Moving to another muted endpoint under an unchanged name produces neither an unmute nor a
  // second mute. The five calls from the first bind on therefore give four events.
  monitor->bind("other", "Desk Mic");   // same name: nothing new
  monitor->bind("other", "Other Mic");  // another name: reported
  ASSERT_TRUE(f.bus->wait_for(4));
  const std::vector<AppEvent> expected = {CaptureInputMuted{std::nullopt}, CaptureInputUnmuted{},
                                          CaptureInputMuted{"Desk Mic"},
                                          CaptureInputMuted{"Other Mic"}};
  EXPECT_EQ(f.bus->events(), expected);
  monitor->stop();
}

TEST(OsMuteMonitor, WithoutAnEndpointSourceNothingIsReported) {
  fakes::LogCapture logs;
  Fixture f;
  // Set before the monitor starts, so its first attempt to get an endpoint source already fails.
  f.host->set_mute_watcher_error("no server");
  auto monitor = f.start();
  f.host->set_muted("mic", true);
  monitor->bind("mic", "Desk Mic");
  monitor->stop();
  EXPECT_TRUE(f.bus->events().empty());
  EXPECT_TRUE(
      logs.contains("OS mute monitor has no endpoint source, mute will not be detected: no server",
                    log::Level::Warn));
  EXPECT_TRUE(logs.contains("OS mute monitor stopped"));
}

TEST(OsMuteMonitor, AFailedBindWithdrawsAPreviousMute) {
  fakes::LogCapture logs;
  Fixture f;
  auto monitor = f.start();
  f.host->set_muted("mic", true);
  monitor->bind("mic", "Desk Mic");
  ASSERT_TRUE(f.bus->wait_for(1));
  // The second bind targets the same, still muted device. Since its state can no longer be read,
  // the mute reported by the first bind has to be taken back with an unmute event.
  f.host->set_attach_error("gone");
  monitor->bind("mic", "Desk Mic");
  ASSERT_TRUE(f.bus->wait_for(2));
  EXPECT_TRUE(std::holds_alternative<CaptureInputUnmuted>(f.bus->events()[1]));
  EXPECT_TRUE(logs.contains("OS mute monitor could not bind \"Desk Mic\": gone"));
  monitor->stop();
}

// An endpoint source whose set-up, or whose endpoints' binds, fail a given number of times.
struct Flaky {
  // Atomic and held through a shared_ptr, because the test reads the counts while the monitor
  // still owns the factory and endpoint that raise them.
  std::atomic<int> source_failures{0}, bind_failures{0}, source_calls{0}, bind_calls{0};
};

// Wraps a real endpoint of the fake host and refuses the first attach calls. Once the failures are
// used up it is transparent, so later mute changes reach the monitor through the inner endpoint.
class FlakyEndpoint : public MuteEndpoint {
 public:
  FlakyEndpoint(std::unique_ptr<MuteEndpoint> inner, std::shared_ptr<Flaky> flaky)
      : inner_(std::move(inner)), flaky_(std::move(flaky)) {}
  Result<bool> attach(const std::optional<std::string>& id, MuteChangeCallback cb) override {
    // The count before this call is compared: with bind_failures at 3, calls 0, 1 and 2 fail and
    // the fourth goes through. bind_calls thus ends up counting the successful attempt too.
    if (flaky_->bind_calls++ < flaky_->bind_failures) return Err(std::string("timed out"));
    return inner_->attach(id, std::move(cb));
  }
  void detach() override { inner_->detach(); }

 private:
  std::unique_ptr<MuteEndpoint> inner_;
  std::shared_ptr<Flaky> flaky_;
};

// The audio server did not answer when the capture started: the endpoint source, and then the
// binding, are tried again until they can be set up, and a mute set meanwhile is reported.
TEST(OsMuteMonitor, RetriesTheEndpointSetUpUntilItWorks) {
  struct Case {
    const char* name;
    int source_failures, bind_failures;
  };
  for (const Case c :
       {Case{"no endpoint source", 2, 0}, Case{"bind fails", 0, 3}, Case{"both", 1, 2}}) {
    SCOPED_TRACE(c.name);
    fakes::LogCapture logs;
    Fixture f;
    auto flaky = std::make_shared<Flaky>();
    flaky->source_failures = c.source_failures;
    flaky->bind_failures = c.bind_failures;
    auto inner = platform_mute_endpoint_factory(f.host);
    auto factory = std::make_shared<MuteEndpointFactory>(
        [inner, flaky]() -> Result<std::unique_ptr<MuteEndpoint>> {
          // Same counting as in attach: a failing call returns before any endpoint is made, so
          // bind_calls stays untouched until the source works.
          if (flaky->source_calls++ < flaky->source_failures) return Err(std::string("no server"));
          auto made = (*inner)();
          if (!made) return Err(made.error());
          return std::unique_ptr<MuteEndpoint>(new FlakyEndpoint(std::move(made).value(), flaky));
        });
    f.host->set_muted("mic", true);
    auto monitor = OsMuteMonitor::start(factory, f.bus, f.state);
    monitor->bind("mic", "Desk Mic");
    ASSERT_TRUE(f.bus->wait_for(1));
    EXPECT_EQ(f.bus->events()[0], AppEvent(CaptureInputMuted{"Desk Mic"}));
    EXPECT_TRUE(f.os_muted());
    // Attempts must stop at the first success. For "both" (1, 2) that means two source calls and
    // three attach calls.
    EXPECT_EQ(flaky->source_calls, c.source_failures + 1);
    EXPECT_EQ(flaky->bind_calls, c.bind_failures + 1);
    // Bound now: later changes come as notifications.
    f.host->set_muted("mic", false);
    ASSERT_TRUE(f.bus->wait_for(2));
    EXPECT_FALSE(f.os_muted());
    monitor->stop();
    // The warning is logged once however often the source fails: the first case has two failures
    // and still expects a count of 1.
    EXPECT_EQ(logs.count("OS mute monitor has no endpoint source", log::Level::Warn),
              c.source_failures ? 1u : 0u);
  }
}

// Two monitors share one capture state here. The earlier one is already stopped when the later one
// sets the flag, so destroying it must leave the flag alone, while stopping the current one clears
// it.
TEST(OsMuteMonitor, StopClearsTheFlagOnlyForTheCurrentGeneration) {
  Fixture f;
  auto old_monitor = f.start();
  old_monitor->stop();
  f.host->set_muted("mic", true);
  auto monitor = f.start();
  monitor->bind("mic", "Desk Mic");
  ASSERT_TRUE(f.bus->wait_for(1));
  EXPECT_TRUE(f.os_muted());
  old_monitor.reset();  // a late destruction of the earlier monitor
  EXPECT_TRUE(f.os_muted());
  monitor->stop();
  EXPECT_FALSE(f.os_muted());
  // Stopping resets the flag silently, so the bus still holds just the mute event from the bind.
  EXPECT_EQ(f.bus->events().size(), 1u);  // no unmute event for the stop
  // Reports after the stop change nothing.
  f.host->set_muted("mic", false);
  EXPECT_EQ(f.bus->events().size(), 1u);
}

TEST(OsMuteMonitor, AHungEndpointIsAbandonedAfterTwoSeconds) {
  fakes::LogCapture logs;
  Fixture f;
  auto monitor = f.start();
  monitor->bind("mic", "Desk Mic");
  // Set after the bind, so that only the detach during stop blocks. The stop call then returns
  // after giving up on the endpoint, with the monitor's thread still running.
  f.host->set_hang_on_detach(true);
  monitor->stop();
  EXPECT_TRUE(logs.contains("OS mute monitor abandoned after 2s: the endpoint did not unbind",
                            log::Level::Warn));
  // Let the abandoned thread finish before the fixture and the log capture go away.
  f.host->release_hangs();
  // No bus event marks the end of the abandoned thread, so its final log line is polled for. The
  // ten second limit turns a thread that does not end into a failed expectation instead of an
  // endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!logs.contains("OS mute monitor stopped") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(logs.contains("OS mute monitor stopped"));
}

}  // namespace
}  // namespace desktop::audio::manager::os_mute
