// The shell's deep-link component: which launch arguments are links, the start-up ones for
// `get_current` and the intake, and "deep-link://new-url" for later launches, sent to the native
// listeners and to every page that listens.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "platform/deep_link_source.h"
#include "runtime/result.h"

namespace desktop::shell {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class DeepLinkComponent {
 public:
  using EmitToPages = std::function<void(std::string_view event, const nlohmann::json& payload)>;
  using Listener = std::function<void(const nlohmann::json& payload)>;

  DeepLinkComponent(std::shared_ptr<platform::DeepLinkSource> source, EmitToPages emit);

  // The start-up arguments that parse as absolute URLs; nothing when there are none. Fails only
  // when the source does: a stray argument is skipped, never a failure. Read once.
  Result<std::optional<std::vector<std::string>>> startup_urls();
  // Installed for the program's life; called on the main thread.
  void listen(Listener listener);

 private:
  void later_launch(const std::vector<std::string>& arguments);

  std::shared_ptr<platform::DeepLinkSource> source_;
  EmitToPages emit_;
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::optional<std::vector<std::string>> startup_;  // read once
};

}  // namespace desktop::shell
