// The two single-slot buffers that hold a link or a sign-in callback of the cold start until the
// page asks for it, and the intake of links at start-up and while running.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "deep_linking/parse_deep_link.h"
#include "runtime/pending_slot.h"
#include "runtime/result.h"

namespace desktop::shell {
class App;
class RunningApp;
}  // namespace desktop::shell
namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::deep_linking {

class PendingDeepLink : public runtime::PendingSlot<AppLink> {};
class PendingAuthCallback : public runtime::PendingSlot<AuthCallback> {};

// The consume answers keep their keys in this order; an absent text is null.
inline nlohmann::ordered_json to_json(const AppLink& link) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = link.path;
  out["queryString"] = opt(link.query_string);
  out["fragment"] = opt(link.fragment);
  return out;
}

inline nlohmann::ordered_json to_json(const AuthCallback& callback) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = callback.code;
  out["exchangeChallenge"] = callback.exchange_challenge
                                 ? nlohmann::ordered_json(*callback.exchange_challenge)
                                 : nlohmann::ordered_json(nullptr);
  return out;
}

// Needs the event bus and both buffers registered. Buffers the first usable link the program
// was started with, then listens for links of later launches.
Status init(shell::App& app);

// One "deep-link://new-url" event: the first sign-in callback or in-app link goes on the bus and
// the main window is asked for the focus. A payload that is not an array of URLs is ignored.
void handle_deep_link_urls(shell::RunningApp& app, services::event_bus::EventBus& bus,
                           const nlohmann::json& payload);

// Focus only: a hidden or minimised main window stays so. No window, no request.
void focus_main_window(shell::RunningApp& app);

}  // namespace desktop::deep_linking
