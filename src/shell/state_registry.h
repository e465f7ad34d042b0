// Managed states: one shared value per type, registered once, found by type from any thread.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "runtime/result.h"

namespace desktop::shell {

// The failure a command gets when it needs a state nobody registered.
std::string state_not_managed_error(std::string_view key, std::string_view command);

class StateRegistry {
 public:
  // Registers `value` as the state of type T. An earlier value of the same type stays and the
  // new one is dropped; returns whether `value` was registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // The state for a command's parameter `key`, or the "state not managed" failure.
  template <class T>
  Result<std::shared_ptr<T>> get_for(std::string_view key, std::string_view command) const {
    if (auto value = try_get<T>()) return value;
    return Err(state_not_managed_error(key, command));
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace desktop::shell
