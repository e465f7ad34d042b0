/*
 * Plans the periodic jobs on one cron scheduler and sets it going. Each job is a callable that
 * makes a fresh coroutine for every run, holding its own copies of the inputs it needs, because
 * the caller's inputs are only borrowed during set-up. Jobs are added one after another and the
 * start comes last, so an early return on a failed add leaves nothing running.
 */
#include "background_scheduler/background_scheduler.h"

#include <ctime>
#include <fmt/format.h>

#include "background_scheduler/microphone_detection.h"
#include "runtime/clock.h"
#include "runtime/debug_text.h"
#include "runtime/log.h"
#include "services/trace_debug/flag_poller.h"

namespace desktop::background_scheduler {
namespace {

constexpr std::string_view kTarget = "desktop_lib::background_scheduler";
// Seconds are the first of the seven fields, so this is due at seconds 0 and 30 of each minute.
constexpr std::string_view kWorkflowAttentionSchedule = "*/30 * * * * * *";
constexpr std::string_view kMicrophoneSchedule = "*/10 * * * * * *";

class CronJobScheduler final : public JobScheduler {
 public:
  CronJobScheduler(std::shared_ptr<runtime::Clock> clock, CronScheduler::Spawn spawn)
      : scheduler_(std::move(clock), std::move(spawn)) {}
  Result<std::size_t> add(std::string_view expression, CronScheduler::Job job) override {
    return scheduler_.add(expression, std::move(job));
  }
  void start() override { scheduler_.start(); }

 private:
  CronScheduler scheduler_;
};

// The minute of the local wall clock, read afresh by each job that needs it.
unsigned local_minute(const runtime::Clock& clock) {
  // Cron fields are matched against local time, so the minute must be local too: at 08:10 UTC in a
  // zone 5:30 ahead it is 40, not 10.
  std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<unsigned>(local.tm_min);
}

}  // namespace

std::string debug_text_of_error(const std::string& error) {
  return runtime::debug_quoted(error);
}

// Takes the inputs by value, so the coroutine's frame owns them while the check is suspended.
boost::asio::awaitable<void> run_scheduled_update_check(app_updates::UpdateCheckInputs inputs) {
  log::debug(kTarget, "Running scheduled update check");
  auto run = app_updates::check_for_updates_with_tray(std::move(inputs));
  co_await std::move(run);
}

Status init_background_scheduler(const SchedulerInputs& in) {
  auto scheduler = in.make_scheduler ? in.make_scheduler()
                                     : std::make_unique<CronJobScheduler>(in.clock, in.spawn);

  auto minute = local_minute(*in.clock);
  log::info(kTarget, "Setting up automatic update checks: every hour at minute {}", minute);
  auto update_check = in.update_check;
  // Set up at 14:37:20, the expression is "0 37 * * * * *" and the first run is due at 15:37:00,
  // since second 0 of the current minute has passed.
  auto added = scheduler->add(fmt::format("0 {} * * * * *", minute),
                              [update_check] { return run_scheduled_update_check(update_check); });
  if (!added) return Err(added.error());

  auto trace_schedule = services::trace_debug::trace_poll_schedule(local_minute(*in.clock));
  log::info(kTarget, "Setting up remote trace-debug flag polling: schedule '{}'", trace_schedule);
  auto slot = in.api_client;
  auto clock = in.clock;
  added = scheduler->add(trace_schedule, [slot, clock] {
    return services::trace_debug::poll_trace_debug_flag(slot, clock);
  });
  // Unlike the update check, this job is optional: a failed add is logged and set-up goes on.
  if (!added)
    log::warn(kTarget, "Trace-debug flag polling not scheduled ({}); continuing without it",
              added.error());

  log::info(kTarget, "Setting up workflow-attention badge polling: schedule '{}'",
            kWorkflowAttentionSchedule);
  added = scheduler->add(kWorkflowAttentionSchedule, in.workflow_attention_poll);
  if (!added)
    log::warn(kTarget, "Workflow-attention badge polling not scheduled ({}); continuing without it",
              added.error());

  log::debug(kTarget, "Setting up microphone detection: every 10 seconds");
  MicrophoneDetectionInputs mic{in.capture_state, in.mic_state, in.event_bus, in.detect_microphone,
                                in.clock};
  added = scheduler->add(kMicrophoneSchedule, [mic] { return run_microphone_detection(mic); });
  if (!added) return Err(added.error());

  log::info(kTarget, "Starting background scheduler");
  // The scheduler object is destroyed when this function returns. The default one keeps running
  // because its loop holds shared ownership of the clock, the spawner and the entries.
  scheduler->start();
  log::info(kTarget, "Background scheduler initialized successfully");
  return {};
}

}  // namespace desktop::background_scheduler
