#include "background_scheduler/background_scheduler.h"

#include "runtime/log.h"

namespace desktop::background_scheduler {

boost::asio::awaitable<void> run_scheduled_update_check(app_updates::UpdateCheckInputs inputs) {
  log::debug("desktop_lib::background_scheduler", "Running scheduled update check");
  auto run = app_updates::check_for_updates_with_tray(std::move(inputs));
  co_await std::move(run);
}

Status init_background_scheduler(const SchedulerInputs& /*inputs*/) {
  log::debug("desktop_lib::background_scheduler", "Scheduled jobs not built yet; none started");
  return {};
}

}  // namespace desktop::background_scheduler
