// The production device manager: asks the audio device layer for the default input every 2 s
// and announces a change as DeviceChanged followed by RestartAudioStream. A replaced server
// connection (the audio server restarted) counts as a change too: every stream is gone with it.
// The monitor's device calls run on a blocking thread of its own, never on the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/audio_device.h"
#include "runtime/blocking_pool.h"
#include "runtime/clock.h"
#include "services/device_manager/device_manager.h"
#include "services/event_bus/event_bus.h"

namespace desktop::services::device_manager {

class PollingDeviceManager : public DeviceManager {
 public:
  static constexpr std::chrono::milliseconds kPeriod{2000};

  PollingDeviceManager(
      std::shared_ptr<event_bus::EventBus> event_bus, std::shared_ptr<platform::AudioHost> host,
      std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>(),
      std::chrono::milliseconds period = kPeriod);

  boost::asio::awaitable<void> start_monitoring() override;
  void stop_monitoring() override;
  Result<DeviceInfo> default_input_device() override;
  Result<std::vector<DeviceInfo>> list_input_devices() override;
  std::any as_any() override { return this; }

  // One check of the default input device (one tick of the monitor).
  void check_devices();
  bool monitoring() const { return monitoring_.load(); }

 private:
  std::shared_ptr<event_bus::EventBus> event_bus_;
  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<runtime::Clock> clock_;
  std::chrono::milliseconds period_;
  std::mutex last_mutex_;
  std::optional<std::string> last_default_device_id_;
  std::optional<std::uint64_t> last_server_generation_;
  runtime::BlockingPool pool_{1};
  std::atomic<bool> monitoring_{false};
};

}  // namespace desktop::services::device_manager
