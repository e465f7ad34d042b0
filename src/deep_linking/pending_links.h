// Stand-in until desktop integration lands: the two single-slot buffers that hold a link or a
// sign-in callback until the page asks for it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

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

template <class T>
class PendingSlot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the buffered value out; the slot is empty afterwards.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

class PendingDeepLink : public PendingSlot<DeepLink> {};
class PendingAuthCallback : public PendingSlot<AuthCallback> {};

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

}  // namespace desktop::deep_linking
