#include "lib/app_services.h"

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

std::shared_ptr<log::Sink> cloud_log_target(std::shared_ptr<ApiBatchLogger> logger) {
  return std::make_shared<CloudLogTarget>(std::move(logger));
}

}  // namespace desktop::lib
