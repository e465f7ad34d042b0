// Every status text of the program, the API client's and the update download's alike, comes
// from one table of reason phrases.
#include <gtest/gtest.h>

#include "services/api_client/curl_transport.h"

namespace desktop::services::api_client {
namespace {

TEST(StatusText, StandardCodesCarryTheirPhraseAndOthersSayUnknown) {
  const std::pair<int, const char*> cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {201, "201 Created"},
      {226, "226 IM Used"},
      {302, "302 Found"},
      {308, "308 Permanent Redirect"},
      {402, "402 Payment Required"},  // the update download once said "<unknown status code>"
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      // No phrase: the number still leads, since callers look for its digits.
      {0, "0 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {419, "419 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {1000, "1000 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text) << status;
}

}  // namespace
}  // namespace desktop::services::api_client
