// ASCII case folding for protocol texts (schemes, hosts, header and level names): independent of
// the locale, bytes outside A-Z unchanged.
#pragma once

#include <string>
#include <string_view>

namespace desktop::runtime {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace desktop::runtime
