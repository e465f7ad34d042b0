// The service bundle created before the shell starts: the API-client slot the cloud logger
// uses and the cloud log uploader.
#pragma once

#include <memory>
#include <mutex>

#include "runtime/log.h"

namespace desktop::services::api_client {
class ApiClient;
}

namespace desktop::lib {

// Stand-in for the cloud log uploader until cloud logging lands: it accepts every record and
// sends nothing.
class ApiBatchLogger {
 public:
  void accept(const log::Record& /*record*/) {}
};

// Empty until a set-up task stores the cloud logger's own client.
struct ApiClientSlot {
  std::mutex mutex;
  std::shared_ptr<services::api_client::ApiClient> client;
};

struct AppServices {
  std::shared_ptr<ApiClientSlot> api_client = std::make_shared<ApiClientSlot>();
  std::shared_ptr<ApiBatchLogger> batch_logger = std::make_shared<ApiBatchLogger>();
};

// A log destination that hands every record that passed the filter to the uploader.
std::shared_ptr<log::Sink> cloud_log_target(std::shared_ptr<ApiBatchLogger> logger);

}  // namespace desktop::lib
