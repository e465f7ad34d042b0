// The service bundle created before the shell starts: the API-client slot the cloud logger
// uses and the cloud log uploader.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/log.h"
#include "runtime/result.h"

namespace desktop::services::api_client {
class ApiClient;
}

namespace desktop::lib {

// What every uploaded log batch says about the program that wrote it.
struct LogMetadata {
  std::string app_version;
  std::string os;
  std::string os_version;
  std::string git_commit;
  std::string build_date;
};

// Stand-in for the cloud log uploader until cloud logging lands: it accepts every record and
// sends nothing, so a flush has nothing to wait for.
class ApiBatchLogger {
 public:
  void accept(const log::Record& /*record*/) {}
  // Answers once the uploader has sent what it buffered.
  void flush(std::function<void(Status)> done) { done({}); }

 private:
  friend void start_cloud_logger(struct AppServices& services, LogMetadata metadata);
  std::atomic<bool> started_{false};
  LogMetadata metadata_;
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

// Starts the uploader's background task; a second start is a programming error and aborts.
void start_cloud_logger(AppServices& services, LogMetadata metadata);

// A log destination that hands every record that passed the filter to the uploader.
std::shared_ptr<log::Sink> cloud_log_target(std::shared_ptr<ApiBatchLogger> logger);

}  // namespace desktop::lib
