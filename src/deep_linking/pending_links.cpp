/*
 * Takes in deep links on two routes that share parse_deep_link. At start-up, init puts the first
 * usable link into a pending slot, where it waits for the page; afterwards a listener passes each
 * payload to handle_deep_link_urls, which publishes on the event bus and asks for the window's
 * focus. Both routes stop at the first sign-in callback or in-app link and pass over the others.
 */
#include "deep_linking/pending_links.h"

#include <vector>

#include "runtime/log.h"
#include "runtime/redact_url.h"
#include "runtime/url_parser.h"
#include "services/event_bus/event_bus.h"
#include "shell/app.h"
#include "shell/deep_link_component.h"

namespace desktop::deep_linking {
namespace {

constexpr std::string_view kTarget = "desktop_lib::deep_linking";

using services::event_bus::EventBus;

// Without a registered slot the record is dropped silently, which is why both buffers must be
// registered before init runs.
template <class Slot, class Record>
void store(shell::RunningApp& app, Record record) {
  if (auto slot = app.try_state<Slot>()) slot->put(std::move(record));
}

// True when the scan ends here.
bool buffer_cold_start(shell::RunningApp& app, const std::string& text) {
  auto url = runtime::parse_url(text);
  if (!url) return false;
  auto target = parse_deep_link(*url);
  if (auto* callback = std::get_if<AuthCallback>(&target)) {
    // Only the code's length: the code itself never reaches the log.
    log::info(kTarget, "Buffered cold-start auth callback for frontend (code length: {})",
              callback->code.size());
    store<PendingAuthCallback>(app, std::move(*callback));
    return true;
  }
  if (auto* link = std::get_if<AppLink>(&target)) {
    // Logged before the move below empties the path. The query and fragment are left out of the
    // message.
    log::info(kTarget, "Buffered cold-start deep link for frontend: {}", link->path);
    store<PendingDeepLink>(app, std::move(*link));
    return true;
  }
  if (std::holds_alternative<AuthCallbackMissingCode>(target))
    log::warn(kTarget, "Cold-start auth callback missing code parameter: {}",
              runtime::redact_url(text));
  if (std::holds_alternative<AppLinkMissingHost>(target))
    log::warn(kTarget, "Cold-start deep link has /app/ path but no host, skipping: {}",
              runtime::redact_url(text));
  return false;
}

struct ReceivedUrl {
  std::string text;
  runtime::ParsedUrl url;
};

// All or nothing: one item that is not a string or does not parse discards the whole payload,
// unlike at start-up, where a bad URL is merely skipped. An empty array is valid and gives an
// empty list.
std::optional<std::vector<ReceivedUrl>> read_payload(const nlohmann::json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<ReceivedUrl> urls;
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    auto text = item.get<std::string>();
    auto url = runtime::parse_url(text);
    if (!url) return std::nullopt;
    urls.push_back({std::move(text), std::move(*url)});
  }
  return urls;
}

}  // namespace

// The bus is required even when the shell has no deep-link component. If reading the start-up URLs
// fails, init returns before the listener is registered, so later links are not received either.
Status init(shell::App& app) {
  auto bus = app.try_state<EventBus>();
  if (!bus) {
    log::error(kTarget, "EventBus not found in app state during deep_linking::init()");
    return Err(std::string("EventBus must be managed before deep_linking::init() is called"));
  }
  // Without the shell's component (a program built without deep links) there is nothing to take.
  auto component = app.try_state<shell::DeepLinkComponent>();
  if (!component) return {};
  auto startup = component->startup_urls();
  if (!startup) return Err(startup.error());
  if (*startup) {
    const auto& urls = **startup;
    log::info(kTarget, "Cold-start deep link detected ({} URL(s)), buffering for frontend",
              urls.size());
    for (const auto& url : urls)
      if (buffer_cold_start(app, url)) break;
  }
  // The listener keeps a reference to app, so app must outlive it. It is registered after the
  // start-up links are buffered.
  component->listen(
      [&app, bus](const nlohmann::json& payload) { handle_deep_link_urls(app, *bus, payload); });
  return {};
}

void handle_deep_link_urls(shell::RunningApp& app, EventBus& bus, const nlohmann::json& payload) {
  auto urls = read_payload(payload);
  if (!urls) return;
  std::string listed;
  for (const auto& received : *urls)
    listed += (listed.empty() ? "" : ", ") + runtime::redact_url(received.text);
  log::debug(kTarget, "Received deep link URLs: [{}]", listed);

  // Links that arrive here go only to the bus, not into the pending slots.
  for (const auto& received : *urls) {
    auto shown = runtime::redact_url(received.text);
    log::debug(kTarget, "Routing deep link: {}", shown);
    auto target = parse_deep_link(received.url);
    if (auto* callback = std::get_if<AuthCallback>(&target)) {
      log::info(kTarget, "Extracted code from deep link (exchange_challenge present: {})",
                callback->exchange_challenge.has_value());
      bus.publish(records::DeepLinkAuthCallback{std::move(callback->code),
                                                std::move(callback->exchange_challenge)});
      log::info(kTarget, "📡 Published DeepLinkAuthCallback event to EventBus");
      focus_main_window(app);
      log::debug(kTarget, "Successfully handled auth callback deep link");
      // Any further URLs of the same payload are dropped once one has been published.
      return;
    }
    if (auto* link = std::get_if<AppLink>(&target)) {
      log::info(kTarget, "Extracted app path from deep link: {}", link->path);
      // Copied because publishing moves the path out of link, and the message after it still needs
      // the text.
      std::string path = link->path;
      bus.publish(records::DeepLinkNavigation{std::move(link->path), std::move(link->query_string),
                                              std::move(link->fragment)});
      log::info(kTarget, "📡 Published DeepLinkNavigation event to EventBus for path: {}", path);
      focus_main_window(app);
      log::debug(kTarget, "Successfully handled app deep link");
      return;
    }
    // These cases only log, and the loop goes on to the next URL.
    if (std::holds_alternative<AuthCallbackMissingCode>(target))
      log::error(kTarget,
                 "Failed to handle auth callback: deep link missing code query parameter: {}",
                 shown);
    else if (std::holds_alternative<AppLinkMissingHost>(target))
      log::error(kTarget, "Failed to handle app deep link: missing host: {}", shown);
    else
      log::debug(kTarget, "Ignoring unhandled deep link: {}", shown);
  }
}

void focus_main_window(shell::RunningApp& app) {
  // The result is discarded on purpose: the link is already published, so a refused focus does not
  // undo it.
  if (auto* window = app.window("main")) (void)window->request_focus();
}

}  // namespace desktop::deep_linking
