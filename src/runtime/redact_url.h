#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop::runtime {

// An address fit for logs: user name, password, query and fragment removed, the rest printed
// the way a WHATWG URL parser serialises it (the user information ends at the last "@" of the
// authority; lower-case scheme, IDNA host and IPv4/IPv6 forms of special schemes; default
// port dropped; empty path of special schemes as "/"; dot segments resolved). Anything
// beginning with "data:" gives "data:"; a text that is not an absolute address gives
// "(unparseable)".
std::string redact_url(std::string_view text);

// What a log line shows of an address: redact_url's form, or for a text that does not parse,
// only what cannot hold a secret: "(unparseable kestrum: address, 38 bytes)", or
// "(unparseable, 12 bytes)" without a scheme.
std::string url_for_log(std::string_view text);

// An absolute address split the way a WHATWG URL parser splits it (the same rules as above).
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

// Whether the text begins with a scheme and ":", as every absolute address does.
bool has_scheme(std::string_view text);

}  // namespace desktop::runtime
