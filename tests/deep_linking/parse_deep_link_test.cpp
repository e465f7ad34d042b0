// Classifying links of the program's scheme over the URL parser's parts, and the walk of a
// sign-in query for its code and exchange challenge.
#include "deep_linking/parse_deep_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/url_parser.h"

namespace desktop::deep_linking {
namespace {

using std::nullopt;

std::string describe(const DeepLinkTarget& target) {
  // std::visit needs an overload for each alternative, so a new kind of target does not compile
  // until it is given a rendering here.
  struct {
    std::string operator()(const AuthCallback& c) const {
      return "AuthCallback(" + c.code + ", " + c.exchange_challenge.value_or("<none>") + ")";
    }
    std::string operator()(const AuthCallbackMissingCode&) const { return "MissingCode"; }
    std::string operator()(const AppLink& l) const {
      return "AppLink(" + l.path + ", " + l.query_string.value_or("<none>") + ", " +
             l.fragment.value_or("<none>") + ")";
    }
    std::string operator()(const AppLinkMissingHost&) const { return "MissingHost"; }
    std::string operator()(const Unhandled&) const { return "Unhandled"; }
  } visitor;
  return std::visit(visitor, target);
}

// A text that does not parse marks the test as failed before Unhandled is returned, so a row
// expecting Unhandled cannot pass through a parse failure.
DeepLinkTarget classify(const std::string& text) {
  auto url = runtime::parse_url(text);
  EXPECT_TRUE(url) << text;
  return url ? parse_deep_link(*url) : DeepLinkTarget(Unhandled{});
}

TEST(ParseDeepLink, ClassifiesEachKindOfLink) {
  struct Case {
    std::string url;
    DeepLinkTarget expected;
  };
  const std::vector<Case> cases = {
      // Foreign schemes, whatever their host and path.
      {"https://app/auth/callback?code=x", Unhandled{}},
      {"file:///app/auth/callback?code=x", Unhandled{}},
      {"kestru://auth/callback?code=x", Unhandled{}},
      // A scheme that goes on after the letters passes the prefix test.
      {"kestrumx://auth/callback?code=x", AuthCallback{"x", nullopt}},
      {"KESTRUM://auth/callback?code=x", AuthCallback{"x", nullopt}},
      // Sign-in callbacks by host and path, or by path alone.
      {"kestrum://auth/callback?code=abc", AuthCallback{"abc", nullopt}},
      {"kestrum://app/auth/callback?code=abc&exchange_challenge=ch", AuthCallback{"abc", "ch"}},
      {"kestrum:/auth/callback?code=abc", AuthCallback{"abc", nullopt}},
      {"kestrum:/app/auth/callback?code=abc", AuthCallback{"abc", nullopt}},
      {"kestrum://auth/./x/../callback?code=abc", AuthCallback{"abc", nullopt}},
      {"kestrum://auth/callback?code=abc#frag", AuthCallback{"abc", nullopt}},
      // An opaque path, an empty host, another host, other case, a trailing slash.
      {"kestrum:auth/callback?code=abc", Unhandled{}},
      {"kestrum:///auth/callback?code=abc", Unhandled{}},
      {"kestrum://other/auth/callback?code=abc", Unhandled{}},
      {"kestrum://AUTH/callback?code=abc", Unhandled{}},
      {"kestrum://auth/callback/?code=abc", Unhandled{}},
      {"kestrum://auth/callback", AuthCallbackMissingCode{}},
      {"kestrum://app/auth/callback?exchange_challenge=ch", AuthCallbackMissingCode{}},
      // In-app links: the URL's own parts, escapes left in place.
      {"kestrum://app/meetings/42?tab=notes#top", AppLink{"/meetings/42", "tab=notes", "top"}},
      {"kestrum://app/auth/callback/?code=abc", AppLink{"/auth/callback/", "code=abc", nullopt}},
      {"kestrum://app/a%20b/%E2%9C%93?q=%41+b#f%20g",
       AppLink{"/a%20b/%E2%9C%93", "q=%41+b", "f%20g"}},
      {"kestrum://app/a b?c d#e f", AppLink{"/a%20b", "c%20d", "e%20f"}},
      {"kestrum://app/x/../y", AppLink{"/y", nullopt, nullopt}},
      {"kestrum://app/", AppLink{"/", nullopt, nullopt}},
      {"kestrum://app/x?", AppLink{"/x", "", nullopt}},
      {"kestrum://app/x#", AppLink{"/x", nullopt, ""}},
      {"kestrum://app", Unhandled{}},
      {"kestrum://app?x=1", Unhandled{}},
      {"kestrum://APP/x", Unhandled{}},
      {"kestrum:/app/meetings", AppLinkMissingHost{}},
      {"kestrum://elsewhere/app/x", Unhandled{}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(classify(c.url)), describe(c.expected)) << c.url;
}

TEST(ParseDeepLink, WalksTheSignInQueryForCodeAndChallenge) {
  struct Case {
    std::string query;
    DeepLinkTarget expected;
  };
  // For both parameters the last value that is not empty wins: the challenges a, b and an empty
  // one leave b. Names are decoded before they are compared, so c%6Fde counts as code, but case
  // matters. A pair is split at its first equals sign, which gives x=y as a value. Plus becomes a
  // space and %2B a plus, while malformed escapes such as %zz stay as they are. In the %FF row,
  // %E2%9C is one cut-off sequence and yields a single replacement character; in %ED%A0%80 each
  // byte is invalid by itself and yields its own.
  const std::vector<Case> cases = {
      {"code=first&code=second", AuthCallback{"second", nullopt}},
      {"code=first&code=", AuthCallback{"first", nullopt}},
      {"code=first&code", AuthCallback{"first", nullopt}},
      {"code=", AuthCallbackMissingCode{}},
      {"", AuthCallbackMissingCode{}},
      {"Code=x&CODE=y", AuthCallbackMissingCode{}},
      {"code=x&exchange_challenge=", AuthCallback{"x", nullopt}},
      {"exchange_challenge=a&code=x&exchange_challenge=b&exchange_challenge=",
       AuthCallback{"x", "b"}},
      {"code=a+b%2Bc", AuthCallback{"a b+c", nullopt}},
      {"&&code=x&&", AuthCallback{"x", nullopt}},
      {"c%6Fde=x", AuthCallback{"x", nullopt}},
      {"code=x=y", AuthCallback{"x=y", nullopt}},
      {"code=%zz%4", AuthCallback{"%zz%4", nullopt}},
      {"code=%E2%9C%93", AuthCallback{"\u2713", nullopt}},
      // Each maximal invalid subpart is one replacement character.
      {"code=%FFa%E2%9Cb%C3", AuthCallback{"\uFFFDa\uFFFDb\uFFFD", nullopt}},
      {"code=%ED%A0%80", AuthCallback{"\uFFFD\uFFFD\uFFFD", nullopt}},
      {"code=a b", AuthCallback{"a b", nullopt}},
      {"code=\"<x>\"", AuthCallback{"\"<x>\"", nullopt}},
  };
  // The question mark is part of the prefix, so the empty row tests a query that is present but
  // empty, unlike the link without any query in the table above.
  for (const auto& c : cases)
    EXPECT_EQ(describe(classify("kestrum://auth/callback?" + c.query)), describe(c.expected))
        << c.query;
}

}  // namespace
}  // namespace desktop::deep_linking
