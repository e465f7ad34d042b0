// The scheduler of the periodic jobs (update check, microphone-use detection, trace flag).
#pragma once

#include <utility>  // before Asio
#include <memory>
#include <boost/asio/awaitable.hpp>

#include "app_updates/app_updates.h"
#include "runtime/result.h"

namespace desktop::audio {
class CaptureState;
class MicrophoneStateHolder;
}  // namespace desktop::audio
namespace desktop::services::event_bus {
class EventBus;
}
namespace desktop::lib {
struct ApiClientSlot;
}

namespace desktop::background_scheduler {

struct SchedulerInputs {
  std::shared_ptr<audio::CaptureState> capture_state;
  std::shared_ptr<audio::MicrophoneStateHolder> mic_state;
  std::shared_ptr<services::event_bus::EventBus> event_bus;
  std::shared_ptr<lib::ApiClientSlot> api_client;
};

// Stand-in until the scheduled jobs land: starts nothing and succeeds.
Status init_background_scheduler(const SchedulerInputs& inputs);

// One run of the hourly update-check job.
boost::asio::awaitable<void> run_scheduled_update_check(app_updates::UpdateCheckInputs inputs);

}  // namespace desktop::background_scheduler
