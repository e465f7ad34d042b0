/*
 * Feeds log records to the shared batch logger through a sink that co-owns it, and marks that
 * logger as started while giving it its metadata.
 */
#include "lib/app_services.h"

#include <cstdlib>

namespace desktop::lib {
namespace {

class CloudLogTarget : public log::Sink {
 public:
  explicit CloudLogTarget(std::shared_ptr<ApiBatchLogger> logger) : logger_(std::move(logger)) {}
  void write(const log::Record& record) override { logger_->accept(record); }

 private:
  std::shared_ptr<ApiBatchLogger> logger_;
};

}  // namespace

void start_cloud_logger(AppServices& services, LogMetadata metadata) {
  auto& logger = *services.batch_logger;
  // exchange sets the flag and returns its old value in one step, so a second start can't slip
  // through. The flush comes first because abort skips normal cleanup.
  if (logger.started_.exchange(true)) {
    log::error("desktop_lib", "Cloud logger started twice");
    log::flush();
    std::abort();
  }
  logger.metadata_ = std::move(metadata);
  log::debug("desktop_lib", "✅ Cloud logger background task started");
}

std::shared_ptr<log::Sink> cloud_log_target(std::shared_ptr<ApiBatchLogger> logger) {
  return std::make_shared<CloudLogTarget>(std::move(logger));
}

}  // namespace desktop::lib
