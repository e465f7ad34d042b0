/*
 * Stands in for a manager that watches real hardware: the current device changes only through
 * simulate_device_change, which stores it and publishes the events itself. The monitor loop just
 * waits for its flag to clear. The free function of the same name takes any DeviceManager, looks
 * for the mock behind it through as_any, and answers an error when another manager is there.
 */
#include "services/device_manager/mock.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "runtime/ascii.h"
#include "runtime/log.h"

namespace desktop::services::device_manager {
namespace {

constexpr std::string_view kTarget = "desktop_lib::services::device_manager::mock";
constexpr std::string_view kCommandTarget = "desktop_lib::api::capture_commands";

}  // namespace

boost::asio::awaitable<void> MockDeviceManager::start_monitoring() {
  log::info(kTarget, "🧪 MockDeviceManager: Monitoring started (no-op in mock)");
  // The flag is looked at every 100 ms, so after stop_monitoring the loop ends with up to one
  // sleep's delay.
  monitoring_.store(true);
  while (monitoring_.load()) co_await clock_->sleep(std::chrono::milliseconds(100));
  log::info(kTarget, "🧪 MockDeviceManager: Monitoring stopped");
}

void MockDeviceManager::stop_monitoring() {
  log::info(kTarget, "🧪 MockDeviceManager: Stopping monitoring");
  monitoring_.store(false);
}

Result<DeviceInfo> MockDeviceManager::default_input_device() {
  std::lock_guard lock(current_mutex_);
  // Empty until the first simulated change.
  if (!current_device_) return Err(std::string("No device set in mock"));
  return *current_device_;
}

Result<std::vector<DeviceInfo>> MockDeviceManager::list_input_devices() {
  std::lock_guard lock(devices_mutex_);
  return devices_;
}

void MockDeviceManager::simulate_device_change(DeviceInfo device) {
  log::info(kTarget, "🧪 MockDeviceManager: Simulating device change to {}", device.device_name);
  {
    // The device is stored before the events go out, so whoever reacts to them reads the new one.
    // The lock ends with this block because publish can run a subscriber's ring on this thread.
    std::lock_guard lock(current_mutex_);
    current_device_ = device;
  }
  event_bus_->publish(records::DeviceChanged{std::move(device)});
  event_bus_->publish(records::RestartAudioStream{});
}

bool use_mock_device_manager(std::optional<std::string_view> value) {
  if (!value) return false;
  // Nothing is trimmed: "TRUE" passes, " true" and "yes" do not.
  return *value == "1" || runtime::ascii_lower(*value) == "true";
}

Status simulate_device_change(DeviceManager& manager, const std::string& device_name) {
  log::info(kCommandTarget, "🧪 simulate_device_change called with device_name={}", device_name);
  std::any concrete = manager.as_any();
  // std::any matches the exact type only, which is why as_any must hold a MockDeviceManager*; for
  // another type the cast gives null instead of throwing.
  if (auto* mock = std::any_cast<MockDeviceManager*>(&concrete)) {
    (*mock)->simulate_device_change(DeviceInfo{device_name, device_name, true, true});
    log::info(kCommandTarget, "✅ Device change simulated successfully");
    return {};
  }
  log::warn(kCommandTarget, "⚠️ simulate_device_change requires USE_MOCK_DEVICE_MANAGER=1");
  return Err(
      std::string("MockDeviceManager not available. Set USE_MOCK_DEVICE_MANAGER=1 to enable."));
}

}  // namespace desktop::services::device_manager
