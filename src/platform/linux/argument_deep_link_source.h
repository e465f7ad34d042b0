// Links on Linux: the desktop file (packaging/linux) registers the scheme with "Exec=... %u", so
// an opened link starts the program with it as an argument; a launch while the program runs
// reaches the running copy through the single instance, which hands its arguments here.
#pragma once

#include "platform/deep_link_source.h"

namespace desktop::platform::linux {

class ArgumentDeepLinkSource final : public DeepLinkSource {
 public:
  // The full argument vector, the program's path first.
  explicit ArgumentDeepLinkSource(std::vector<std::string> argv);
  Result<std::vector<std::string>> startup_arguments() override;
  void on_later_launch(OnLaterLaunch handler) override;
  // A later launch's full argument vector (main thread).
  void later_launch(std::vector<std::string> argv);

 private:
  std::vector<std::string> startup_;
  OnLaterLaunch handler_;
};

}  // namespace desktop::platform::linux
