#include "app_updates/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop::app_updates {
namespace {

SemVer v(const std::string& text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : SemVer{};
}

// Offered versions against a program at 0.105.0, as the manifest reader hands them over (its
// leading "v"s already dropped).
TEST(SemVer, OfferedVersionsAgainstTheRunningOne) {
  struct Case {
    std::string offered;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"0.105.0", false},
      {"0.105.1", true},
      {"0.106.0", true},
      {"1.0.0", true},
      {"0.104.9", false},
      {"0.99.0", false},  // numbers, not texts: 99 < 105
      {"0.106.0-beta.1", true},
      {"0.105.0-rc.1", false},    // a pre-release of the running
                                  // version ranks below it
      {"0.105.0+build.7", true},  // the tie is broken by build metadata
      {"0.105.1-alpha+meta", true},
      {"0.1050.0", true},
  };
  const SemVer running = v("0.105.0");
  for (const auto& c : cases) EXPECT_EQ(is_newer(v(c.offered), running), c.newer) << c.offered;
}

TEST(SemVer, BuildMetadataDecidesOnlyATieOfPrecedence) {
  EXPECT_TRUE(is_newer(v("1.0.0+2"), v("1.0.0+1")));
  EXPECT_FALSE(is_newer(v("1.0.0+1"), v("1.0.0+1")));
  EXPECT_FALSE(is_newer(v("1.0.0"), v("1.0.0+1")));
  EXPECT_FALSE(is_newer(v("1.0.0-rc.1+zzz"), v("1.0.0")));
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), 0);
}

// The ordering the standard itself gives as its example, each element below the next.
TEST(SemVer, PrecedenceFollowsTheStandardsExample) {
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "2.0.0",
      "2.1.0",       "2.1.1",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(compare_precedence(v(ascending[i]), v(ascending[i + 1])), 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_precedence(v(ascending[i + 1]), v(ascending[i])), 0);
  }
}

TEST(SemVer, ParsingIsExactAndWritesBackTheSameText) {
  for (const char* text :
       {"0.105.0", "1.2.3-rc.1+build.5", "10.20.30-0.a-b+001.x", "1.0.0+21AF26D3"})
    EXPECT_EQ(to_string(v(text)), text);
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
        "1.2.3-a_b", "v1.2.3", " 1.2.3", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad).ok()) << '"' << bad << '"';
}

}  // namespace
}  // namespace desktop::app_updates
