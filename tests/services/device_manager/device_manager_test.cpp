/*
 * Drives the polling device manager over a fake audio host and a recording bus, with the mock
 * manager tested beside it. Several tests call check_devices() by hand: the first call sets the
 * baseline, and a later call that finds another default publishes DeviceChanged and then
 * RestartAudioStream. The tests of the monitoring loops use a virtual clock through Monitor. There
 * the loop must be seen asleep before time moves on, because its period counts from the moment the
 * sleep begins.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/recording_bus.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"
#include "services/device_manager/mock.h"
#include "runtime/runtime.h"
#include "services/device_manager/polling_device_manager.h"

namespace desktop::services::device_manager {
namespace {

using records::AppEvent;
using records::DeviceChanged;
using records::RestartAudioStream;
using namespace std::chrono_literals;

// Two readable devices and one whose name cannot be read, with "a" as the default. The manager's
// ids carry the host's name in front, so "a" on the host "pulse" becomes "pulse:a".
struct Fixture {
  Fixture() {
    host->add_device({.endpoint = "a", .name = "Alpha"});
    host->add_device({.endpoint = "b", .name = "Beta"});
    host->add_device({.endpoint = "c", .name = "", .name_fails = true});
    host->set_default_input("a");
  }
  std::shared_ptr<platform::fake::FakeAudioHost> host =
      std::make_shared<platform::fake::FakeAudioHost>("pulse");
  std::shared_ptr<testing::RecordingBus> bus = std::make_shared<testing::RecordingBus>();
  // Stays below bus and host: members are built in declaration order, and this one is built from
  // both.
  PollingDeviceManager manager{bus, host};
};

TEST(PollingDeviceManager, AnnouncesADefaultChangeOnceInOrder) {
  fakes::LogCapture logs;
  Fixture f;
  f.manager.check_devices();  // the first check only records
  EXPECT_TRUE(f.bus->events().empty());
  f.manager.check_devices();
  EXPECT_TRUE(f.bus->events().empty());
  f.host->set_default_input("b");
  f.manager.check_devices();
  // The second check after the switch must stay silent, since the first one stored the new id.
  f.manager.check_devices();
  const std::vector<AppEvent> expected = {DeviceChanged{{"pulse:b", "Beta", true, true}},
                                          RestartAudioStream{}};
  // Comparing the whole list proves the order and also that nothing else was published.
  EXPECT_EQ(f.bus->events(), expected);
  EXPECT_TRUE(logs.contains("🔄 DeviceManager: Default input device changed: pulse:a -> pulse:b"));
}

TEST(PollingDeviceManager, NoDefaultDeviceWarnsAndKeepsTheStoredId) {
  fakes::LogCapture logs;
  Fixture f;
  f.manager.check_devices();
  f.host->set_default_input(std::nullopt);
  f.manager.check_devices();
  f.manager.check_devices();
  // Each check without a default warns again, so two checks give two warnings, and neither touches
  // the stored "pulse:a".
  EXPECT_EQ(logs.count("DeviceManager: Error checking devices: No default input device",
                       log::Level::Warn),
            2u);
  f.host->set_default_input("a");  // back to the stored one: nothing to announce
  f.manager.check_devices();
  EXPECT_TRUE(f.bus->events().empty());
  f.host->set_default_input("c");  // unreadable name
  f.manager.check_devices();
  // Two events are one announcement: the change and the restart. The assertion also guards the
  // index below.
  ASSERT_EQ(f.bus->events().size(), 2u);
  // A name that cannot be read does not stop the announcement; a fixed text takes its place.
  EXPECT_EQ(std::get<DeviceChanged>(f.bus->events()[0]).value.device_name, "Unknown");
}

TEST(PollingDeviceManager, ListsAndReadsTheDefault) {
  Fixture f;
  auto listed = f.manager.list_input_devices();
  ASSERT_TRUE(listed.ok());
  // The device with the unreadable name is left out of the list instead of failing the whole call.
  // The last flag marks the default, so it is true for Alpha alone.
  EXPECT_EQ(listed.value(), (std::vector<DeviceInfo>{{"pulse:a", "Alpha", true, true},
                                                     {"pulse:b", "Beta", true, false}}));
  EXPECT_EQ(f.manager.default_input_device().value(), (DeviceInfo{"pulse:a", "Alpha", true, true}));
  f.host->set_enumeration_error("down");
  EXPECT_EQ(f.manager.list_input_devices().error(), "Failed to enumerate input devices: down");
  f.host->set_default_input(std::nullopt);
  EXPECT_EQ(f.manager.default_input_device().error(), "No default input device");
}

// The monitor on virtual time: its checks run on a blocking thread, so the test waits for each
// to land before it moves the clock on.
struct Monitor {
  // The parameters hide the members of the same name and have been moved from by the time the body
  // runs, so the body must go through this->.
  Monitor(std::shared_ptr<runtime::VirtualClock> clock, std::shared_ptr<DeviceManager> manager)
      : clock(std::move(clock)), manager(std::move(manager)) {
    this->clock->settle_with(rt.context());
    handle = rt.spawn(this->manager->start_monitoring());
  }
  // Polls the runtime until the condition holds. The limit is ten seconds of real time, because
  // the virtual clock moves only when a test advances it; false means the limit passed.
  template <class P>
  bool run_until(P done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      rt.poll();
      std::this_thread::yield();
    }
    return true;
  }
  // A zero wait asks whether the loop has finished without blocking the test.
  bool ended() { return handle.wait_for(0ns).ok(); }

  // With no worker threads, the runtime's tasks move on only when the test polls, which keeps each
  // step under its control.
  runtime::Runtime rt{{.name = "monitor-test", .threads = 0}};
  std::shared_ptr<runtime::VirtualClock> clock;
  std::shared_ptr<DeviceManager> manager;
  runtime::JoinHandle<void> handle;
};

TEST(PollingDeviceManager, MonitorChecksAtOnceThenEveryPeriodAndEndsAfterStop) {
  fakes::LogCapture logs;
  Fixture f;
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto manager = std::make_shared<PollingDeviceManager>(f.bus, f.host, clock);
  Monitor m(clock, manager);
  ASSERT_TRUE(m.run_until([&] { return clock->sleepers() == 1; }));  // the first check recorded a
  EXPECT_TRUE(manager->monitoring());
  EXPECT_TRUE(f.bus->events().empty());
  f.host->set_default_input("b");
  // One millisecond short of the two-second period: 1999 ms must bring no check, and the 1 ms
  // after it completes the 2000 ms and must bring one.
  clock->advance(1999ms);
  m.rt.poll();
  EXPECT_TRUE(f.bus->events().empty());
  clock->advance(1ms);
  ASSERT_TRUE(m.run_until([&] { return f.bus->count<DeviceChanged>() == 1; }));
  // The event can arrive before the loop is asleep again. Waiting for the sleeper makes sure the
  // next advance covers a whole period.
  ASSERT_TRUE(m.run_until([&] { return clock->sleepers() == 1; }));
  manager->stop_monitoring();
  // A full period lets the sleeping loop wake, see the stop and end.
  clock->advance(2s);
  ASSERT_TRUE(m.run_until([&] { return m.ended(); }));
  EXPECT_TRUE(logs.contains("🎤 PollingDeviceManager: Device monitoring stopped"));
}

// A server that restarted keeps its default device id, but every stream died with the old
// connection: that is announced as a change, so the capture restarts its streams.
TEST(PollingDeviceManager, AReplacedServerConnectionIsAnnouncedAsAChange) {
  fakes::LogCapture logs;
  Fixture f;
  f.manager.check_devices();
  f.host->reconnect_server();
  f.manager.check_devices();
  // The reconnect is used up by the check that announced it, so this one adds nothing.
  f.manager.check_devices();
  const std::vector<AppEvent> expected = {DeviceChanged{{"pulse:a", "Alpha", true, true}},
                                          RestartAudioStream{}};
  EXPECT_EQ(f.bus->events(), expected);
  EXPECT_TRUE(logs.contains("Audio server connection was lost and made again", log::Level::Warn));
  // A default change together with a reconnect is one announcement.
  f.host->reconnect_server();
  f.host->set_default_input("b");
  f.manager.check_devices();
  // The count includes the announcement made earlier in this test, so two means exactly one more
  // for both causes together.
  EXPECT_EQ(f.bus->count<DeviceChanged>(), 2u);
}

TEST(MockDeviceManager, IdlesOnTheClockUntilStopped) {
  fakes::LogCapture logs;
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto mock = std::make_shared<MockDeviceManager>(std::make_shared<testing::RecordingBus>(), clock);
  Monitor m(clock, mock);
  ASSERT_TRUE(m.run_until([&] { return clock->sleepers() == 1; }));
  EXPECT_TRUE(mock->monitoring());
  mock->stop_monitoring();
  // The mock sleeps in steps of 100 ms, and a stop does not cut a step short: at 99 ms it is still
  // running, and the last millisecond ends it.
  clock->advance(99ms);
  m.rt.poll();
  EXPECT_FALSE(m.ended());
  clock->advance(1ms);
  ASSERT_TRUE(m.run_until([&] { return m.ended(); }));
  EXPECT_TRUE(logs.contains("🧪 MockDeviceManager: Monitoring stopped"));
}

TEST(MockDeviceManager, SimulatesChangesOnRequest) {
  auto bus = std::make_shared<testing::RecordingBus>();
  MockDeviceManager mock(bus);
  EXPECT_EQ(mock.default_input_device().error(), "No device set in mock");
  // The one string given serves as both the id and the name of the simulated device.
  ASSERT_TRUE(simulate_device_change(mock, "Headset").ok());
  const std::vector<AppEvent> expected = {DeviceChanged{{"Headset", "Headset", true, true}},
                                          RestartAudioStream{}};
  EXPECT_EQ(bus->events(), expected);
  EXPECT_EQ(mock.default_input_device().value().device_id, "Headset");
  // A simulated change sets the default only; the mock's list stays empty.
  EXPECT_TRUE(mock.list_input_devices().value().empty());

  Fixture f;
  // The real manager refuses the simulation with an error and publishes nothing.
  EXPECT_EQ(simulate_device_change(f.manager, "Headset").error(),
            "MockDeviceManager not available. Set USE_MOCK_DEVICE_MANAGER=1 to enable.");
  EXPECT_TRUE(f.bus->events().empty());
}

TEST(MockDeviceManager, SelectedByTheEnvironmentValue) {
  for (auto v : {"1", "true", "True", "TRUE"}) EXPECT_TRUE(use_mock_device_manager(v)) << v;
  // Only the exact spellings above count: a leading space is not trimmed, and an empty or unset
  // value leaves the mock off.
  for (auto v : {"yes", "0", "", " 1"}) EXPECT_FALSE(use_mock_device_manager(v)) << v;
  EXPECT_FALSE(use_mock_device_manager(std::nullopt));
}

}  // namespace
}  // namespace desktop::services::device_manager
