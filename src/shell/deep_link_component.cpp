/*
 * Sorts launch arguments into links and the rest, and passes the links on by two routes. Start-up
 * links are pulled by callers and cached; links of later launches are pushed by the source's
 * callback, to the native listeners first and then to the pages. One mutex guards both the cache
 * and the listener list.
 */
#include "shell/deep_link_component.h"

#include "runtime/log.h"
#include "runtime/redact_url.h"
#include "runtime/url_parser.h"

namespace desktop::shell {
namespace {

constexpr std::string_view kTarget = "desktop_lib::shell::deep_link";

// Only what parses goes on: one string that does not would make a listener drop every link of
// the event.
std::vector<std::string> links_among(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (const auto& argument : arguments) {
    if (runtime::parse_url(argument))
      links.push_back(argument);
    else
      log::debug(kTarget, "Launch argument is not a URL, skipped: {}",
                 runtime::url_for_log(argument));
  }
  return links;
}

}  // namespace

DeepLinkComponent::DeepLinkComponent(std::shared_ptr<platform::DeepLinkSource> source,
                                     EmitToPages emit)
    : source_(std::move(source)), emit_(std::move(emit)) {
  // The callback captures a bare `this`, so the component must outlive every call the source
  // makes.
  source_->on_later_launch([this](std::vector<std::string> arguments) { later_launch(arguments); });
}

Result<std::optional<std::vector<std::string>>> DeepLinkComponent::startup_urls() {
  std::lock_guard lock(mutex_);
  // Only a successful read is cached, even an empty one; after a source error the next call asks
  // again.
  if (!startup_) {
    auto arguments = source_->startup_arguments();
    if (!arguments) return Err(arguments.error());
    startup_ = links_among(*arguments);
  }
  if (startup_->empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(*startup_);
}

void DeepLinkComponent::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void DeepLinkComponent::later_launch(const std::vector<std::string>& arguments) {
  auto links = links_among(arguments);
  if (links.empty()) return;
  nlohmann::json payload = links;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    // Listeners run on a copy, outside the lock: one that calls listen() or startup_urls() would
    // otherwise block on the mutex its own thread holds.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(payload);
  if (emit_) emit_(kNewUrlEvent, payload);
}

}  // namespace desktop::shell
