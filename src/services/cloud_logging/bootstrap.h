// Where cloud logging is wired in: the log facility's cloud target and the uploader's start.
#pragma once

#include <memory>
#include <boost/asio/any_io_executor.hpp>

#include "runtime/log.h"
#include "services/cloud_logging/api_batch_logger.h"

namespace desktop::services::cloud_logging {

// The target `run` adds after the file target: every record it lets through, no filter of its
// own.
std::shared_ptr<log::Sink> cloud_log_target(std::shared_ptr<ApiBatchLogger> logger);

// Starts the uploader once, with the build's metadata.
void start_cloud_logger(ApiBatchLogger& logger, std::shared_ptr<ApiClientSlot> slot,
                        records::LogMetadata metadata, boost::asio::any_io_executor executor,
                        std::shared_ptr<runtime::Clock> clock);

}  // namespace desktop::services::cloud_logging
