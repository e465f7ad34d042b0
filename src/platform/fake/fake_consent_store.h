// An in-memory registry for tests: keys by path with string and 64-bit values.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/consent_store.h"

namespace desktop::platform::fake {

class FakeConsentStore : public ConsentStore {
 public:
  struct Node {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint64_t> numbers;
    std::vector<std::string> children;  // enumeration order
  };

  // Creates the key and its parents (each parent lists it as a child once).
  Node& key(const std::string& path);
  void remove(const std::string& path);
  int open_keys() const { return *open_; }

  Result<std::unique_ptr<ConsentKey>> open_current_user(std::string_view path) override;

 private:
  friend class FakeConsentKey;
  std::map<std::string, Node> nodes_;
  std::shared_ptr<int> open_ = std::make_shared<int>(0);
};

}  // namespace desktop::platform::fake
