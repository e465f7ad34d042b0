/*
 * Checks the offline page from its template to the data address that carries it: the web app's
 * address is put into the template as a JSON string, and the filled page is then percent-encoded
 * behind a fixed prefix. Decoding the address must give the same page back.
 */
#include "lib/fallback_page.h"

#include <gtest/gtest.h>

namespace desktop::lib {
namespace {

// Undoes the encoding for the round trip below: `%2F` becomes the single byte 47. Every percent
// sign must be followed by two hex digits.
std::string decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      out.push_back(
          static_cast<char>(std::stoi(std::string(encoded.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

TEST(FallbackPage, CarriesTheTextsAndReturnsToTheWebApp) {
  auto html = fallback_html("https://app.example.com/");
  for (std::string_view text : {
           "<title>Kestrum</title>",
           "Can't reach Kestrum",
           "Kestrum couldn't connect. Check your internet connection — we'll try",
           "to reconnect automatically.",
           "Retry now",
           "Checking connection…",
           "Network detected. Click Retry to reconnect.",
           "Waiting for network…",
           "Reconnecting…",
           "var EXTERNAL_URL = \"https://app.example.com/\";",
       })
    EXPECT_NE(html.find(text), std::string::npos) << text;
  EXPECT_EQ(html.find("{{EXTERNAL_URL_JSON}}"), std::string::npos);
  // Shows that the placeholder does exist in the template, so its absence above means it was
  // replaced.
  EXPECT_NE(fallback_template().find("{{EXTERNAL_URL_JSON}}"), std::string::npos);
}

TEST(FallbackPage, PlaceholderGetsAJsonString) {
  // The address ends in a quote, a q and a backslash; unescaped, these would break the script's
  // string.
  auto html = fallback_html("https://x.example/\"q\\");
  EXPECT_NE(html.find(R"(var EXTERNAL_URL = "https://x.example/\"q\\";)"), std::string::npos);
}

TEST(FallbackPage, PercentEncodesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode(" /%\n"), "%20%2F%25%0A");
  EXPECT_EQ(percent_encode("\xE2\x80\x94"), "%E2%80%94");
  // The explicit length is needed because a plain literal would end at the zero byte.
  EXPECT_EQ(percent_encode(std::string_view("\0", 1)), "%00");
}

TEST(FallbackPage, AddressIsTheEncodedPageAsUtf8Html) {
  auto url = offline_fallback_url("https://app.example.com/");
  const std::string prefix = "data:text/html;charset=utf-8,";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  auto body = url.substr(prefix.size());
  EXPECT_EQ(
      body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
      std::string::npos);
  EXPECT_EQ(decode(body), fallback_html("https://app.example.com/"));
}

}  // namespace
}  // namespace desktop::lib
