/*
 * Wires the uploader in at both ends: one function wraps the logger as a sink for the log
 * facility, the other starts the task that empties its queue. Both need the same logger, or the
 * entries wait unsent.
 */
#include "services/cloud_logging/bootstrap.h"

using desktop::records::LogMetadata;

namespace desktop::services::cloud_logging {

std::shared_ptr<log::Sink> cloud_log_target(std::shared_ptr<ApiBatchLogger> logger) {
  return std::make_shared<CloudLogDispatch>(std::move(logger));
}

void start_cloud_logger(ApiBatchLogger& logger, std::shared_ptr<ApiClientSlot> slot,
                        LogMetadata metadata, boost::asio::any_io_executor executor,
                        std::shared_ptr<runtime::Clock> clock) {
  logger.start(std::move(slot), std::move(metadata), std::move(executor), std::move(clock));
  log::debug("desktop_lib::services::cloud_logging::bootstrap",
             "✅ Cloud logger background task started");
}

}  // namespace desktop::services::cloud_logging
