// The subset of the WHATWG URL parser the program needs: absolute addresses without a base, and
// application/x-www-form-urlencoded texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop::runtime {

// An absolute address split the way a WHATWG URL parser splits it (the user information ends at the
// last "@" of the authority; lower-case scheme, IDNA host and IPv4/IPv6 forms of special schemes;
// default port dropped; empty path of special schemes as "/"; dot segments resolved).
struct ParsedUrl {
  std::string scheme;                   // lower case
  std::optional<std::string> host;      // serialised; hosts of non-special schemes keep their case
  std::string port;                     // ":N", or empty for none or the default
  std::string path;                     // serialised, dot segments resolved, escapes kept
  std::optional<std::string> query;     // after "?", percent-encoded; present when "?" is
  std::optional<std::string> fragment;  // after "#", likewise
};
std::optional<ParsedUrl> parse_url(std::string_view text);

// The name/value pairs of an application/x-www-form-urlencoded text: "+" as a blank, escapes
// decoded (malformed ones kept), invalid UTF-8 as U+FFFD, empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The scheme the text begins with, in lower case, when it begins with a scheme and ":".
std::optional<std::string> url_scheme(std::string_view text);

// Whether the text begins with a scheme and ":", as every absolute address does.
bool has_scheme(std::string_view text);

}  // namespace desktop::runtime
