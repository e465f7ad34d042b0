#include "background_scheduler/background_scheduler.h"

#include "runtime/log.h"

namespace desktop::background_scheduler {

Status init_background_scheduler(const SchedulerInputs& /*inputs*/) {
  log::debug("desktop_lib::background_scheduler", "Scheduled jobs not built yet; none started");
  return {};
}

}  // namespace desktop::background_scheduler
