// The two single-slot buffers that hold a link or a sign-in callback until the page asks for it,
// and the start of link intake (a stand-in until link parsing lands).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "runtime/pending_slot.h"
#include "runtime/result.h"

namespace desktop::shell {
class App;
}

namespace desktop::deep_linking {

struct DeepLink {
  std::string path;
  std::optional<std::string> query_string;
  std::optional<std::string> fragment;
};

struct AuthCallback {
  std::string code;
  std::optional<std::string> exchange_challenge;
};

class PendingDeepLink : public runtime::PendingSlot<DeepLink> {};
class PendingAuthCallback : public runtime::PendingSlot<AuthCallback> {};

inline nlohmann::json to_json(const DeepLink& link) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return {{"path", link.path},
          {"queryString", opt(link.query_string)},
          {"fragment", opt(link.fragment)}};
}

inline nlohmann::json to_json(const AuthCallback& callback) {
  return {{"code", callback.code},
          {"exchangeChallenge", callback.exchange_challenge
                                    ? nlohmann::json(*callback.exchange_challenge)
                                    : nlohmann::json(nullptr)}};
}

// Needs the event bus registered. Links given at launch and later ones are not parsed yet, so
// nothing is buffered.
Status init(shell::App& app);

}  // namespace desktop::deep_linking
