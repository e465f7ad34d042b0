/*
 * Hands out command-line arguments without the program's path, both for this start and for later
 * launches passed in while running.
 */
#include "platform/linux/argument_deep_link_source.h"

namespace desktop::platform::linux {

// An empty vector is passed on as it is, since begin() + 1 would be invalid.
ArgumentDeepLinkSource::ArgumentDeepLinkSource(std::vector<std::string> argv)
    : startup_(argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end())) {}

Result<std::vector<std::string>> ArgumentDeepLinkSource::startup_arguments() {
  return startup_;
}

void ArgumentDeepLinkSource::on_later_launch(OnLaterLaunch handler) {
  handler_ = std::move(handler);
}

void ArgumentDeepLinkSource::later_launch(std::vector<std::string> argv) {
  // Launches arriving before a handler is set are dropped.
  if (!handler_) return;
  if (!argv.empty()) argv.erase(argv.begin());
  handler_(std::move(argv));
}

}  // namespace desktop::platform::linux
