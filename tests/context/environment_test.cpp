/*
 * Checks through one table that detect_environment names the environment of a server URL by the
 * text found in it.
 */
#include "context/environment.h"

#include <gtest/gtest.h>

namespace desktop::context {
namespace {

TEST(DetectEnvironment, FirstMatchingSubstringDecides) {
  struct Case {
    std::string_view url;
    std::string_view env;
  };
  // When a URL holds both "dev" and "beta", "dev" wins. Matching is case-sensitive, so "DEV" and
  // "STAGE" do not count, and a URL without a match, the empty one included, is production.
  const Case cases[] = {
      {"https://api.example.com/api", "production"},
      {"http://127.0.0.1:8080/api", "local"},
      {"http://192.168.1.5.lan:3000/api", "local"},
      // "lan" inside a longer word still counts.
      {"https://api.planet.example.com/api", "local"},
      {"https://api.dev.example.com/api", "dev"},
      {"https://dev-beta.example.com/api", "dev"},
      {"https://beta.example.com/api", "beta"},
      {"https://stage.example.com/api", "staging"},
      {"https://api.staged.example.com/api", "staging"},
      {"https://api.DEV.example.com/api", "production"},
      {"https://STAGE.example.com/api", "production"},
      {"", "production"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_environment(c.url), c.env) << c.url;
}

}  // namespace
}  // namespace desktop::context
