// The scheduler of the periodic jobs: the hourly update check, the trace-flag poll, the
// workflow-attention poll and the microphone-use detection, on cron schedules in local time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <boost/asio/awaitable.hpp>

#include "app_updates/app_updates.h"
#include "background_scheduler/cron.h"
#include "microphone_detector/microphone_detector.h"
#include "runtime/result.h"

namespace desktop::records {
class CaptureState;
class MicrophoneStateHolder;
}  // namespace desktop::records
namespace desktop::services::event_bus {
class EventBus;
}
namespace desktop::services::cloud_logging {
struct ApiClientSlot;
}

namespace desktop::background_scheduler {

// What the set-up needs of a cron scheduler; the real one is CronScheduler.
class JobScheduler {
 public:
  virtual ~JobScheduler() = default;
  virtual Result<std::size_t> add(std::string_view expression, CronScheduler::Job job) = 0;
  virtual void start() = 0;
};

struct SchedulerInputs {
  std::shared_ptr<records::CaptureState> capture_state;
  std::shared_ptr<records::MicrophoneStateHolder> mic_state;
  std::shared_ptr<services::event_bus::EventBus> event_bus;
  std::shared_ptr<services::cloud_logging::ApiClientSlot> api_client;
  // The jobs' time, their runs' runtime, and what the jobs run.
  std::shared_ptr<runtime::Clock> clock;
  CronScheduler::Spawn spawn;
  app_updates::UpdateCheckInputs update_check;  // without an updater the job is not set up
  std::function<Result<microphone_detector::MicrophoneUsage>()> detect_microphone;
  // One workflow-attention run.
  std::function<boost::asio::awaitable<void>()> workflow_attention_poll;
  // Makes the scheduler; a CronScheduler on `clock` and `spawn` when empty.
  std::function<std::unique_ptr<JobScheduler>()> make_scheduler;
};

// Adds the four jobs in order and starts the scheduler. The update-check and the
// microphone-detection jobs are required: when one cannot be added, nothing is started.
Status init_background_scheduler(const SchedulerInputs& inputs);

// The debug form of a set-up error, for the shell's log line: the text quoted, with escapes.
std::string debug_text_of_error(const std::string& error);

// One run of the hourly update-check job.
boost::asio::awaitable<void> run_scheduled_update_check(app_updates::UpdateCheckInputs inputs);

}  // namespace desktop::background_scheduler
