/*
 * Finds changes by comparison: each tick asks the host for the default input and the server
 * generation and holds both against what the last successful check stored. The monitor loop hands
 * check_devices to the one-thread pool and waits for it, so its ticks do not overlap. The two
 * query methods ask the host directly on the caller's thread and neither read nor update the
 * remembered state.
 */
#include "services/device_manager/polling_device_manager.h"

#include "runtime/log.h"

namespace desktop::services::device_manager {
namespace {

constexpr std::string_view kTarget =
    "desktop_lib::services::device_manager::polling_device_manager";

}  // namespace

PollingDeviceManager::PollingDeviceManager(std::shared_ptr<event_bus::EventBus> event_bus,
                                           std::shared_ptr<platform::AudioHost> host,
                                           std::shared_ptr<runtime::Clock> clock,
                                           std::chrono::milliseconds period)
    : event_bus_(std::move(event_bus)),
      host_(std::move(host)),
      clock_(std::move(clock)),
      period_(period) {}

boost::asio::awaitable<void> PollingDeviceManager::start_monitoring() {
  log::info(kTarget, "🎤 PollingDeviceManager: Starting device monitoring");
  monitoring_.store(true);
  auto next = clock_->now();  // the first tick completes at once
  while (monitoring_.load()) {
    co_await clock_->sleep_until(next);
    // Counted from the previous deadline, not from the end of the check, so a slow check does not
    // shift the rhythm. With ticks due at 0, 2 and 4 s, a check that takes 3 s makes the second
    // start at 3 s and the third still at 4 s.
    next += period_;
    // A server that does not answer holds the pool's thread until its deadline, not the runtime.
    co_await pool_.spawn([this] { check_devices(); }).join();
  }
  log::info(kTarget, "🎤 PollingDeviceManager: Device monitoring stopped");
}

void PollingDeviceManager::stop_monitoring() {
  log::info(kTarget, "🎤 PollingDeviceManager: Stopping device monitoring");
  // The loop reads the flag only between ticks, so a stop during the sleep still lets one more
  // check run, and that check can publish.
  monitoring_.store(false);
}

void PollingDeviceManager::check_devices() {
  auto device = host_->default_input_device();
  if (!device) {
    log::warn(kTarget, "DeviceManager: Error checking devices: {}", "No default input device");
    // The remembered id and generation stay as they were: a device that vanishes and returns
    // unchanged announces nothing, while a different one is still noticed.
    return;
  }
  const std::string id = device->id().value_or("Unknown");
  const std::uint64_t generation = host_->server_generation();
  std::lock_guard lock(last_mutex_);
  // Both remembered values are empty until the first successful check, which therefore only sets
  // the baseline and publishes nothing.
  const bool changed = last_default_device_id_ && *last_default_device_id_ != id;
  const bool reconnected = last_server_generation_ && *last_server_generation_ != generation;
  if (changed) {
    log::info(kTarget, "🔄 DeviceManager: Default input device changed: {} -> {}",
              *last_default_device_id_, id);
  } else if (reconnected) {
    log::warn(kTarget, "🔄 DeviceManager: Audio server connection was lost and made again; {}",
              "restarting the audio stream");
  }
  if (changed || reconnected) {
    const std::string name = device->name().value_or("Unknown");
    event_bus_->publish(records::DeviceChanged{DeviceInfo{id, name, true, true}});
    event_bus_->publish(records::RestartAudioStream{});
  }
  // Stored after every successful check; otherwise one change would be announced again at each
  // tick.
  last_default_device_id_ = id;
  last_server_generation_ = generation;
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
  // With no default device, or one whose id cannot be read, the list still succeeds and marks no
  // entry as default.
  if (auto d = host_->default_input_device()) {
    if (auto id = d->id()) default_id = std::move(id).value();
  }
  std::vector<DeviceInfo> out;
  for (const auto& d : devices.value()) {
    auto id = d->id();
    auto name = d->name();
    // A device without a readable id or name is left out here, whereas default_input_device fills
    // in "Unknown".
    if (!id || !name) continue;
    const bool is_default = default_id && *default_id == id.value();
    out.push_back({std::move(id).value(), std::move(name).value(), true, is_default});
  }
  return out;
}

}  // namespace desktop::services::device_manager
