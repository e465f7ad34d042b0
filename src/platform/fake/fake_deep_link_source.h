// Deep-link arrivals scripted by a test: the start-up arguments (or a failure) and later
// launches delivered when the test says so.
#pragma once

#include <optional>
#include <utility>

#include "platform/deep_link_source.h"

namespace desktop::platform::fake {

class FakeDeepLinkSource : public DeepLinkSource {
 public:
  Result<std::vector<std::string>> startup_arguments() override {
    ++startup_queries;
    if (startup_error) return Err(*startup_error);
    return startup;
  }
  void on_later_launch(OnLaterLaunch handler) override { handler_ = std::move(handler); }

  // A launch while the program runs; false when nobody listens.
  bool launch(std::vector<std::string> arguments) {
    if (!handler_) return false;
    handler_(std::move(arguments));
    return true;
  }

  std::vector<std::string> startup;
  std::optional<std::string> startup_error;
  int startup_queries = 0;

 private:
  OnLaterLaunch handler_;
};

}  // namespace desktop::platform::fake
