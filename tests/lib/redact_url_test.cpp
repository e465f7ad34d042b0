#include "lib/redact_url.h"

#include <gtest/gtest.h>

namespace desktop::lib {
namespace {

struct Case {
  std::string_view in;
  std::string_view out;
};

void expect_all(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << "input: " << c.in;
}

// Expectations are what a WHATWG URL parser prints once user name, password, query and
// fragment are cleared.
TEST(RedactUrl, DropsCredentialsQueryAndFragment) {
  expect_all({
      {"https://user:pass@Example.COM:443/path?q=1#frag", "https://example.com/path"},
      {"https://user@example.com", "https://example.com/"},
      {"https://:pass@example.com/x", "https://example.com/x"},
      {"http://127.0.0.1:8080/a?b#c", "http://127.0.0.1:8080/a"},
      {"wss://example.com:443/socket?token=abc", "wss://example.com/socket"},
      {"https://example.com/a?b?c#d#e", "https://example.com/a"},
      {"https://example.com?q", "https://example.com/"},
      {"https://example.com#", "https://example.com/"},
      {"kestrum://user:pw@Host:443/x/../y", "kestrum://Host:443/y"},
      {"kestrum://AUTH/callback?code=secret", "kestrum://AUTH/callback"},
      {"mailto:Someone@Example.com?subject=x", "mailto:Someone@Example.com"},
      {"file:///home/u/x?y#z", "file:///home/u/x"},
  });
}

TEST(RedactUrl, SerialisesLikeWhatwg) {
  expect_all({
      {"HTTPS://example.com", "https://example.com/"},
      {"HtTp://WWW.Example.Com:80", "http://www.example.com/"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"ws://example.com:80", "ws://example.com/"},
      {"ftp://example.com:21/f", "ftp://example.com/f"},
      {"http://example.com:8080/a?x=1", "http://example.com:8080/a"},
      {"https://example.com:/x", "https://example.com/x"},
      {"http://example.com:0080/", "http://example.com/"},
      {"https://example.com:08443/", "https://example.com:8443/"},
      {"https:example.com/a", "https://example.com/a"},
      {"https:///example.com/a", "https://example.com/a"},
      {"https://example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/a/%2e%2E/b", "https://example.com/b"},
      {"https://example.com/a/..", "https://example.com/"},
      {"https://example.com/%7Efoo%2f", "https://example.com/%7Efoo%2f"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://a_b.example.com/", "https://a_b.example.com/"},
      {"http://[0:0::1]:80/x", "http://[::1]/x"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"  https://example.com/a \n", "https://example.com/a"},
      {"https://exa\tmple.com/", "https://example.com/"},
      // Hosts of other schemes are opaque: case kept, empty path kept.
      {"kestrum://app", "kestrum://app"},
      {"file://localhost/etc/x", "file:///etc/x"},
      {"about:blank", "about:blank"},
      {"localhost:3000", "localhost:3000"},
      {"javascript:alert(1)", "javascript:alert(1)"},
  });
}

TEST(RedactUrl, DataAddressesAndUnparseableTexts) {
  expect_all({
      {"data:text/html;base64,PGgxPg==", "data:"},
      {"data:", "data:"},
      // The data rule is case-sensitive; the parser then lower-cases the scheme.
      {"DATA:text/plain,hi", "data:text/plain,hi"},
      {"", "(unparseable)"},
      {"data", "(unparseable)"},
      {"not a url", "(unparseable)"},
      {"example.com/path", "(unparseable)"},
      {"/relative/path", "(unparseable)"},
      {"https://", "(unparseable)"},
      {"https://example.com:65536/", "(unparseable)"},
      {"https://exa mple.com/", "(unparseable)"},
  });
}

}  // namespace
}  // namespace desktop::lib
