#pragma once

#include <string>
#include <string_view>

namespace desktop::lib {

// An address fit for logs: user name, password, query and fragment removed, the rest printed
// the way a WHATWG URL parser serialises it (lower-case scheme and host of special schemes,
// default port dropped, empty path of special schemes as "/", dot segments resolved).
// Anything beginning with "data:" gives "data:"; a text that is not an absolute address gives
// "(unparseable)". Inputs that need IDNA or the lenient WHATWG host forms are reported as
// unparseable rather than guessed at.
std::string redact_url(std::string_view text);

}  // namespace desktop::lib
