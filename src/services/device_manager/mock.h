// A device manager for tests and demonstrations: its changes come from simulate_device_change.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.h"
#include "services/device_manager/device_manager.h"
#include "services/event_bus/event_bus.h"

namespace desktop::services::device_manager {

class MockDeviceManager : public DeviceManager {
 public:
  explicit MockDeviceManager(
      std::shared_ptr<event_bus::EventBus> event_bus,
      std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>())
      : event_bus_(std::move(event_bus)), clock_(std::move(clock)) {}

  boost::asio::awaitable<void> start_monitoring() override;
  void stop_monitoring() override;
  Result<DeviceInfo> default_input_device() override;
  Result<std::vector<DeviceInfo>> list_input_devices() override;
  std::any as_any() override { return this; }

  // Publishes DeviceChanged then RestartAudioStream, monitoring or not.
  void simulate_device_change(DeviceInfo device);
  bool monitoring() const { return monitoring_.load(); }

 private:
  std::shared_ptr<event_bus::EventBus> event_bus_;
  std::shared_ptr<runtime::Clock> clock_;
  std::mutex current_mutex_;
  std::optional<DeviceInfo> current_device_;
  std::mutex devices_mutex_;
  std::vector<DeviceInfo> devices_;
  std::atomic<bool> monitoring_{false};
};

// USE_MOCK_DEVICE_MANAGER: "1", or "true" in any capitalisation.
bool use_mock_device_manager(std::optional<std::string_view> value);

// Body of the command simulate_device_change.
Status simulate_device_change(DeviceManager& manager, const std::string& device_name);

}  // namespace desktop::services::device_manager
