// Addresses in a form fit for logs: no credentials, query or fragment.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace desktop::runtime
