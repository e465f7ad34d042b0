// What one link of the program's scheme is: a sign-in callback, an in-app link, or neither.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "runtime/url_parser.h"

namespace desktop::deep_linking {

struct AuthCallback {
  std::string code;                               // never empty
  std::optional<std::string> exchange_challenge;  // never empty when present
  bool operator==(const AuthCallback&) const = default;
};
struct AuthCallbackMissingCode {
  bool operator==(const AuthCallbackMissingCode&) const = default;
};
// The URL's own parts, still percent-encoded.
struct AppLink {
  std::string path;
  std::optional<std::string> query_string;
  std::optional<std::string> fragment;
  bool operator==(const AppLink&) const = default;
};
struct AppLinkMissingHost {
  bool operator==(const AppLinkMissingHost&) const = default;
};
struct Unhandled {
  bool operator==(const Unhandled&) const = default;
};

using DeepLinkTarget =
    std::variant<AuthCallback, AuthCallbackMissingCode, AppLink, AppLinkMissingHost, Unhandled>;

// Pure: no log, no shared state.
DeepLinkTarget parse_deep_link(const runtime::ParsedUrl& url);

}  // namespace desktop::deep_linking
