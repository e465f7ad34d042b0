#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "audio/recording_bus.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"
#include "services/device_manager/mock.h"
#include "services/device_manager/polling_device_manager.h"

namespace desktop::services::device_manager {
namespace {

using event_bus::AppEvent;
using event_bus::DeviceChanged;
using event_bus::RestartAudioStream;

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
  f.manager.check_devices();
  const std::vector<AppEvent> expected = {DeviceChanged{{"pulse:b", "Beta", true, true}},
                                          RestartAudioStream{}};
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
  EXPECT_EQ(logs.count("DeviceManager: Error checking devices: No default input device",
                       log::Level::Warn),
            2u);
  f.host->set_default_input("a");  // back to the stored one: nothing to announce
  f.manager.check_devices();
  EXPECT_TRUE(f.bus->events().empty());
  f.host->set_default_input("c");  // unreadable name
  f.manager.check_devices();
  ASSERT_EQ(f.bus->events().size(), 2u);
  EXPECT_EQ(std::get<DeviceChanged>(f.bus->events()[0]).value.device_name, "Unknown");
}

TEST(PollingDeviceManager, ListsAndReadsTheDefault) {
  Fixture f;
  auto listed = f.manager.list_input_devices();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value(), (std::vector<DeviceInfo>{{"pulse:a", "Alpha", true, true},
                                                     {"pulse:b", "Beta", true, false}}));
  EXPECT_EQ(f.manager.default_input_device().value(), (DeviceInfo{"pulse:a", "Alpha", true, true}));
  f.host->set_enumeration_error("down");
  EXPECT_EQ(f.manager.list_input_devices().error(), "Failed to enumerate input devices: down");
  f.host->set_default_input(std::nullopt);
  EXPECT_EQ(f.manager.default_input_device().error(), "No default input device");
}

TEST(PollingDeviceManager, MonitorChecksAtOnceAndEndsAfterStop) {
  fakes::LogCapture logs;
  Fixture f;
  PollingDeviceManager manager{f.bus, f.host, std::chrono::milliseconds(5)};
  boost::asio::io_context io;
  bool ended = false;
  boost::asio::co_spawn(io, manager.start_monitoring(), [&](std::exception_ptr) { ended = true; });
  io.run_one();  // start: the first tick is due at once
  io.run_one();  // first check
  EXPECT_TRUE(manager.monitoring());
  f.host->set_default_input("b");
  io.run_one();  // second check sees the change
  EXPECT_EQ(f.bus->count<DeviceChanged>(), 1u);
  manager.stop_monitoring();
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(logs.contains("🎤 PollingDeviceManager: Device monitoring stopped"));
}

TEST(MockDeviceManager, SimulatesChangesOnRequest) {
  auto bus = std::make_shared<testing::RecordingBus>();
  MockDeviceManager mock(bus);
  EXPECT_EQ(mock.default_input_device().error(), "No device set in mock");
  ASSERT_TRUE(simulate_device_change(mock, "Headset").ok());
  const std::vector<AppEvent> expected = {DeviceChanged{{"Headset", "Headset", true, true}},
                                          RestartAudioStream{}};
  EXPECT_EQ(bus->events(), expected);
  EXPECT_EQ(mock.default_input_device().value().device_id, "Headset");
  EXPECT_TRUE(mock.list_input_devices().value().empty());

  Fixture f;
  EXPECT_EQ(simulate_device_change(f.manager, "Headset").error(),
            "MockDeviceManager not available. Set USE_MOCK_DEVICE_MANAGER=1 to enable.");
  EXPECT_TRUE(f.bus->events().empty());
}

TEST(MockDeviceManager, SelectedByTheEnvironmentValue) {
  for (auto v : {"1", "true", "True", "TRUE"}) EXPECT_TRUE(use_mock_device_manager(v)) << v;
  for (auto v : {"yes", "0", "", " 1"}) EXPECT_FALSE(use_mock_device_manager(v)) << v;
  EXPECT_FALSE(use_mock_device_manager(std::nullopt));
}

}  // namespace
}  // namespace desktop::services::device_manager
