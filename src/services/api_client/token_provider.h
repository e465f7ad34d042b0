// The source of the bearer token: the whole Authorization value, read afresh on every call.
#pragma once

#include <string>
#include <string_view>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"

namespace desktop::services::api_client {

// Compared byte for byte by the workflow operations: it means no user is signed in.
inline constexpr std::string_view kTokenCookieNotFound =
    "kestrumToken cookie not found for expected domain";

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;

  // "Bearer " followed by the session token, or an error text. Completes on the caller's
  // executor; never call it from the main thread, which answers the cookie read.
  virtual boost::asio::awaitable<Result<std::string>> get_token() = 0;
};

}  // namespace desktop::services::api_client
