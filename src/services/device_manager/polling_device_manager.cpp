#include "services/device_manager/polling_device_manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/log.h"

namespace desktop::services::device_manager {
namespace {

constexpr std::string_view kTarget =
    "desktop_lib::services::device_manager::polling_device_manager";

}  // namespace

PollingDeviceManager::PollingDeviceManager(std::shared_ptr<event_bus::EventBus> event_bus,
                                           std::shared_ptr<platform::AudioHost> host,
                                           std::chrono::milliseconds period)
    : event_bus_(std::move(event_bus)), host_(std::move(host)), period_(period) {}

boost::asio::awaitable<void> PollingDeviceManager::start_monitoring() {
  log::info(kTarget, "🎤 PollingDeviceManager: Starting device monitoring");
  monitoring_.store(true);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();  // the first tick completes at once
  while (monitoring_.load()) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    next += period_;
    check_devices();
  }
  log::info(kTarget, "🎤 PollingDeviceManager: Device monitoring stopped");
}

void PollingDeviceManager::stop_monitoring() {
  log::info(kTarget, "🎤 PollingDeviceManager: Stopping device monitoring");
  monitoring_.store(false);
}

void PollingDeviceManager::check_devices() {
  auto device = host_->default_input_device();
  if (!device) {
    log::warn(kTarget, "DeviceManager: Error checking devices: {}", "No default input device");
    return;
  }
  const std::string id = device->id().value_or("Unknown");
  std::lock_guard lock(last_mutex_);
  if (last_default_device_id_ && *last_default_device_id_ != id) {
    const std::string name = device->name().value_or("Unknown");
    log::info(kTarget, "🔄 DeviceManager: Default input device changed: {} -> {}",
              *last_default_device_id_, id);
    event_bus_->publish(event_bus::DeviceChanged{DeviceInfo{id, name, true, true}});
    event_bus_->publish(event_bus::RestartAudioStream{});
  }
  last_default_device_id_ = id;
}

Result<DeviceInfo> PollingDeviceManager::default_input_device() {
  auto device = host_->default_input_device();
  if (!device) return Err(std::string("No default input device"));
  return DeviceInfo{device->id().value_or("Unknown"), device->name().value_or("Unknown"), true,
                    true};
}

Result<std::vector<DeviceInfo>> PollingDeviceManager::list_input_devices() {
  auto devices = host_->input_devices();
  if (!devices) return Err("Failed to enumerate input devices: " + devices.error());
  std::optional<std::string> default_id;
  if (auto d = host_->default_input_device()) {
    if (auto id = d->id()) default_id = std::move(id).value();
  }
  std::vector<DeviceInfo> out;
  for (const auto& d : devices.value()) {
    auto id = d->id();
    auto name = d->name();
    if (!id || !name) continue;
    const bool is_default = default_id && *default_id == id.value();
    out.push_back({std::move(id).value(), std::move(name).value(), true, is_default});
  }
  return out;
}

}  // namespace desktop::services::device_manager
