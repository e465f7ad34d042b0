// Writing a JSON string for hand-built compact bodies whose key order is fixed by their peer.
#pragma once

#include <string>
#include <string_view>

namespace desktop::runtime {

// Appends `text` as a JSON string: short escapes for the quote, the backslash and five controls,
// \u00xx for the other controls below 0x20, every other byte (the solidus, UTF-8) as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace desktop::runtime
