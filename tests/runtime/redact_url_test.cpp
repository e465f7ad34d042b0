#include "runtime/redact_url.h"
#include "runtime/url_parser.h"
#include "fakes/test_paths.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace desktop::runtime {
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

// A drive letter ("C:" or "C|") where a file address's host or first path segment would be
// is the path's first segment, written "C:", and ".." never climbs above it.
TEST(RedactUrl, FileAddressesKeepTheirDriveLetter) {
  expect_all({
      {"file://h:/x", "file:///h:/x"},
      {"file://h|/x?q#f", "file:///h:/x"},
      {"file://C|", "file:///C:"},
      {"file://c:\\a\\b", "file:///c:/a/b"},
      {"file:\\\\C|\\x", "file:///C:/x"},
      {"file://C:x/y", "(unparseable)"},
      {"file://u@h:/x", "(unparseable)"},
      {"file:///h|/x", "file:///h:/x"},
      {"file:c|/x", "file:///c:/x"},
      {"file:/c|", "file:///c:"},
      {"file://localhost/C|/x", "file:///C:/x"},
      {"file://host/C|/x", "file://host/C:/x"},
      {"file:///a/../c|/x", "file:///c:/x"},
      // Only a first segment of exactly a letter and ":" or "|" is a drive.
      {"file:///a/c|/x", "file:///a/c|/x"},
      {"file:///C%7C/x", "file:///C%7C/x"},
      {"file:///1:/x", "file:///1:/x"},
      {"file:///ab|/x", "file:///ab|/x"},
      {"file:///C:/..", "file:///C:/"},
      {"file:///C|/%2e%2e", "file:///C:/"},
      {"file:///C:/a/../..", "file:///C:/"},
      {"file://C|/../..", "file:///C:/"},
      {"file://host/C:/..", "file://host/C:/"},
      {"file:///x/C:/..", "file:///x/"},
      // Node keeps "C:x/" here; the standard protects only a drive letter.
      {"file:///C:x/..", "file:///"},
      // Other schemes have no drives.
      {"http://h/C|/x", "http://h/C|/x"},
      {"http://h/C:/..", "http://h/"},
      {"kestrum:///C|/x", "kestrum:///C|/x"},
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

// The credential grid of the node-made table, as a hostile link would use it: the user
// information ends at the last "@" of the authority, whatever comes before it.
TEST(RedactUrl, UserInformationEndsAtTheLastAt) {
  expect_all({
      {"https://john@example.com:s3cret@api.host/x", "https://api.host/x"},
      {"kestrum://a@b@c:d@host:1/x", "kestrum://host:1/x"},
      {"https://u%40x:p@host/", "https://host/"},
      {"https://user@/x", "(unparseable)"},
      {"https://u:p@bücher.example/", "https://xn--bcher-kva.example/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
  });
}

TEST(RedactUrl, AgreesWithNodesWhatwgParserOnTheGrid) {
  std::ifstream in(fakes::source_dir() + "/tests/runtime/whatwg_urls/table.json");
  ASSERT_TRUE(in) << "table.json missing";
  auto table = nlohmann::json::parse(in);
  ASSERT_GT(table.size(), 1000u);
  std::size_t mismatches = 0;
  for (const auto& row : table) {
    auto input = row[0].get<std::string>();
    auto expected = row[1].is_null() ? std::string("(unparseable)") : row[1].get<std::string>();
    auto got = redact_url(input);
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << input;
    if (got != expected && ++mismatches <= 20)
      ADD_FAILURE() << "input: " << input << "\n got: " << got << "\n node: " << expected;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(UrlForLog, UnparseableTextsShowOnlySchemeAndLength) {
  struct LogCase {
    std::string_view in;
    std::string_view out;
  };
  const LogCase cases[] = {
      {"https://u:p@example.com/a?token=1", "https://example.com/a"},
      {"kestrum://auth/cb|x?code=SECRET-CODE-4", "kestrum://auth/cb|x"},
      {"kestrum://a|b/cb?code=SECRET-CODE-4", "(unparseable kestrum: address, 35 bytes)"},
      {"HTTPS://exa mple.com/?token=SECRET", "(unparseable https: address, 34 bytes)"},
      {"not a url?token=SECRET", "(unparseable, 22 bytes)"},
      {"", "(unparseable, 0 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(c.in), c.out) << c.in;
  EXPECT_TRUE(has_scheme("kestrum://x"));
  EXPECT_TRUE(has_scheme(" mailto:x"));
  EXPECT_FALSE(has_scheme("--flag"));
  EXPECT_FALSE(has_scheme("/tmp/a:b"));
}

}  // namespace
}  // namespace desktop::runtime
