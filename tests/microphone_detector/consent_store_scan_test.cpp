// The consent-store scan over the in-memory store: the entry table.
#include "microphone_detector/microphone_detector.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_consent_store.h"

namespace desktop::microphone_detector {
namespace {

const std::string kRoot(kConsentStorePath);

struct Entry {
  std::string name;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> stop;
};

TEST(ConsentStoreScan, TheFirstEntryStartedAfterItsStopIsAUse) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    bool in_use;
  };
  const std::vector<Case> cases = {
      {"no entries", {}, false},
      {"stopped", {{"App.A", 100, 200}}, false},
      {"equal times", {{"App.A", 200, 200}}, false},
      {"running", {{"App.A", 300, 200}}, true},
      {"start missing", {{"App.A", std::nullopt, 200}}, false},
      {"stop missing", {{"App.A", 300, std::nullopt}}, false},
      {"second of two", {{"App.A", 100, 200}, {"App.B", 300, 200}}, true},
      {"unsigned comparison", {{"App.A", 0xFFFFFFFFFFFFFFFFull, 1}}, true},
      {"NonPackaged itself", {{"NonPackaged", 5, 1}}, true},
  };
  for (const auto& c : cases) {
    platform::fake::FakeConsentStore store;
    store.key(kRoot);
    for (const auto& e : c.entries) {
      auto& node = store.key(kRoot + "\\" + e.name);
      if (e.start) node.numbers["LastUsedTimeStart"] = *e.start;
      if (e.stop) node.numbers["LastUsedTimeStop"] = *e.stop;
    }
    auto usage = detect_microphone_usage(store);
    ASSERT_TRUE(usage.ok()) << c.name;
    EXPECT_EQ(usage->in_use, c.in_use) << c.name;
    EXPECT_EQ(usage->device_name, "Default Microphone");
    EXPECT_EQ(usage->device_manufacturer, "Windows");
    EXPECT_EQ(store.open_keys(), 0) << c.name << ": every key opened is closed";
  }
}

TEST(ConsentStoreScan, EntriesBelowAnEntryAreNotRead) {
  platform::fake::FakeConsentStore store;
  auto& nested = store.key(kRoot + "\\NonPackaged\\C:#tools#rec.exe");
  nested.numbers["LastUsedTimeStart"] = 9;
  nested.numbers["LastUsedTimeStop"] = 1;
  auto usage = detect_microphone_usage(store);
  ASSERT_TRUE(usage.ok());
  EXPECT_FALSE(usage->in_use);
}

TEST(ConsentStoreScan, AStoreThatCannotBeOpenedSaysSo) {
  platform::fake::FakeConsentStore store;
  auto usage = detect_microphone_usage(store);
  ASSERT_FALSE(usage.ok());
  EXPECT_TRUE(usage.error().starts_with("Command failed: Failed to open registry key: "))
      << usage.error();
}

}  // namespace
}  // namespace desktop::microphone_detector
