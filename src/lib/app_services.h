// The service bundle created before the shell starts: the API-client slot the cloud logger
// uses and the cloud log uploader.
#pragma once

#include <memory>

#include "services/cloud_logging/api_batch_logger.h"
#include "services/cloud_logging/bootstrap.h"

namespace desktop::lib {

using records::LogMetadata;
using services::cloud_logging::ApiBatchLogger;
using services::cloud_logging::ApiClientSlot;
using services::cloud_logging::cloud_log_target;

struct AppServices {
  std::shared_ptr<ApiClientSlot> api_client = std::make_shared<ApiClientSlot>();
  std::shared_ptr<ApiBatchLogger> batch_logger = std::make_shared<ApiBatchLogger>();
};

}  // namespace desktop::lib
