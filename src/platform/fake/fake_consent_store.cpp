/*
 * Keeps a registry tree as a flat map from full path to node, with each node also listing its
 * children's names in creation order. Opened keys store only a path and look the node up on every
 * read, so they see changes made after opening. Keys refer to the store directly, so the store
 * must outlive them, and the store counts those still open.
 */
#include "platform/fake/fake_consent_store.h"

#include <algorithm>

namespace desktop::platform::fake {

class FakeConsentKey : public ConsentKey {
 public:
  FakeConsentKey(FakeConsentStore& store, std::string path)
      : store_(store), path_(std::move(path)) {
    ++*store_.open_;
  }
  ~FakeConsentKey() override { --*store_.open_; }

  std::optional<std::string> read_string(std::string_view name) const override {
    // at() throws if the path was removed while this key was open.
    const auto& n = store_.nodes_.at(path_);
    auto it = n.strings.find(std::string(name));
    return it == n.strings.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::uint64_t> read_u64(std::string_view name) const override {
    const auto& n = store_.nodes_.at(path_);
    auto it = n.numbers.find(std::string(name));
    return it == n.numbers.end() ? std::nullopt : std::optional(it->second);
  }
  Result<std::unique_ptr<ConsentKey>> open_subkey(std::string_view name) const override {
    return store_.open_current_user(path_ + "\\" + std::string(name));
  }
  std::vector<std::optional<std::string>> subkey_names() const override {
    const auto& n = store_.nodes_.at(path_);
    return {n.children.begin(), n.children.end()};
  }

 private:
  FakeConsentStore& store_;
  std::string path_;
};

FakeConsentStore::Node& FakeConsentStore::key(const std::string& path) {
  const auto slash = path.rfind('\\');
  if (slash != std::string::npos && !nodes_.contains(path)) {
    // Parents are created first, by recursion: for A\B\C, A is made, then B is listed under A,
    // then C under B. The check that the path is new keeps a child from being listed twice. The
    // parent reference stays valid because map insertions do not move nodes.
    auto& parent = key(path.substr(0, slash));
    parent.children.push_back(path.substr(slash + 1));
  }
  return nodes_[path];
}

void FakeConsentStore::remove(const std::string& path) {
  std::erase_if(nodes_, [&](const auto& kv) {
    // The added backslash limits the match to real descendants: removing A\B also removes A\B\C
    // but leaves A\BC.
    return kv.first == path || kv.first.starts_with(path + "\\");
  });
  const auto slash = path.rfind('\\');
  if (slash == std::string::npos) return;
  auto parent = nodes_.find(path.substr(0, slash));
  if (parent != nodes_.end()) std::erase(parent->second.children, path.substr(slash + 1));
}

Result<std::unique_ptr<ConsentKey>> FakeConsentStore::open_current_user(std::string_view path) {
  if (!nodes_.contains(std::string(path))) {
    return Err(std::string("The system cannot find the file specified. (os error 2)"));
  }
  return std::unique_ptr<ConsentKey>(new FakeConsentKey(*this, std::string(path)));
}

}  // namespace desktop::platform::fake
