// Watches the operating system's mute switch of the microphone endpoint on a thread of its own,
// keeps CaptureState::os_muted and publishes CaptureInputMuted / CaptureInputUnmuted. Driven by
// notifications only; a generation shared with CaptureState keeps a replaced monitor quiet.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "records/capture_state.h"
#include "runtime/result.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::audio::manager::os_mute {

using MuteChangeCallback = std::function<void(bool muted)>;

// A bound mute source, owned and used by the monitor thread only.
class MuteEndpoint {
 public:
  virtual ~MuteEndpoint() = default;
  // Releases any previous binding, binds (the default input when no id), subscribes to changes
  // and returns the current mute flag.
  virtual Result<bool> attach(const std::optional<std::string>& endpoint_id,
                              MuteChangeCallback callback) = 0;
  virtual void detach() = 0;
};

// Called once, on the monitor thread.
using MuteEndpointFactory = std::function<Result<std::unique_ptr<MuteEndpoint>>()>;

enum class EndpointMuteState { Muted, Unmuted, Undetermined };

struct MuteReport {
  bool muted = false;
  std::optional<std::string> device_name;  // with Muted only
  bool operator==(const MuteReport&) const = default;
};

// What the thread last reported; a report only when the muted state changes, or when a muted
// endpoint is re-bound under another name.
class MuteTracker {
 public:
  std::optional<MuteReport> observe(EndpointMuteState state,
                                    const std::optional<std::string>& name);

 private:
  bool muted_ = false;
  std::optional<std::string> name_;
};

class OsMuteMonitor {
 public:
  static constexpr std::chrono::seconds kStopWait{2};
  // An endpoint that cannot be set up (no endpoint source, a failed bind) is tried again after
  // these waits, doubling, as the platform's mute watcher reconnects to a lost audio server.
  static constexpr std::chrono::milliseconds kRetryFirst{100};
  static constexpr std::chrono::milliseconds kRetryMax{2000};

  // Never fails: without a thread the handle's messages go nowhere.
  static std::unique_ptr<OsMuteMonitor> start(
      std::shared_ptr<MuteEndpointFactory> factory,
      std::shared_ptr<services::event_bus::EventBus> event_bus,
      std::shared_ptr<records::CaptureState> capture_state);
  ~OsMuteMonitor();
  OsMuteMonitor(const OsMuteMonitor&) = delete;
  OsMuteMonitor& operator=(const OsMuteMonitor&) = delete;

  void bind(std::optional<std::string> endpoint_id, std::optional<std::string> device_name);
  void unbind();
  // Ends the thread, waiting at most kStopWait, and clears os_muted while this monitor's
  // generation is current. Blocks: run it where waiting is allowed (the blocking pool).
  void stop();

  std::uint64_t generation() const { return generation_; }

  struct Channel;

 private:
  OsMuteMonitor() = default;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<records::CaptureState> capture_state_;
  std::optional<std::thread> thread_;
  std::uint64_t generation_ = 0;
  void clear_if_current();
};

}  // namespace desktop::audio::manager::os_mute
