// Watches the system's default input device while a capture runs and announces a change on the
// event bus (DeviceChanged, then RestartAudioStream); also answers which input devices exist and
// which one is the default.
#pragma once

#include <any>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"
#include "records/app_event.h"

namespace desktop::services::device_manager {

using records::DeviceInfo;

class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  // The monitor's body: runs until stop_monitoring; the caller awaits or spawns it.
  virtual boost::asio::awaitable<void> start_monitoring() = 0;
  virtual void stop_monitoring() = 0;
  virtual Result<DeviceInfo> default_input_device() = 0;
  virtual Result<std::vector<DeviceInfo>> list_input_devices() = 0;
  // Downcast hook: a pointer to the concrete manager, so a caller can check for the mock with
  // std::any_cast<MockDeviceManager*>.
  virtual std::any as_any() = 0;
};

}  // namespace desktop::services::device_manager
