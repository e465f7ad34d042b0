// One run of the microphone-detection job: while no capture runs and its cool-down is over, ask
// whether another application uses the microphone and publish a change of the remembered state.
#pragma once

#include <functional>
#include <memory>
#include <boost/asio/awaitable.hpp>

#include "microphone_detector/microphone_detector.h"

namespace desktop::records {
class CaptureState;
class MicrophoneStateHolder;
}  // namespace desktop::records
namespace desktop::runtime {
class Clock;
}
namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::background_scheduler {

inline constexpr std::chrono::seconds kMicrophoneCooldown{60};
inline constexpr std::string_view kCompanionDevice = "Kestrum Capture Device";

struct MicrophoneDetectionInputs {
  std::shared_ptr<records::CaptureState> capture_state;
  std::shared_ptr<records::MicrophoneStateHolder> mic_state;
  std::shared_ptr<services::event_bus::EventBus> bus;
  std::function<Result<microphone_detector::MicrophoneUsage>()> detect;
  std::shared_ptr<runtime::Clock> clock;  // the clock the capture stop was stamped with
};

boost::asio::awaitable<void> run_microphone_detection(MicrophoneDetectionInputs inputs);

}  // namespace desktop::background_scheduler
