// UTF-8 rules for texts from the environment, logs and other outside sources.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Rules for texts that reach logs and error messages: where a character starts, where a text
// may be cut, which characters are white space. Bytes are never assumed valid.
namespace desktop::runtime::utf8 {

inline bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
inline std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                  : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xF0 && c <= 0xF4 ? 4
                                           : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if (!is_continuation(byte(i + k))) return 0;
  unsigned char c1 = byte(i + 1);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F))
    return 0;
  return n;
}

// Decodes the character at s[i] and moves i past it; a malformed byte gives U+FFFD and is
// skipped alone.
inline char32_t decode(std::string_view s, std::size_t& i) {
  std::size_t n = sequence_length(s, i);
  if (n == 0) {
    ++i;
    return U'\uFFFD';
  }
  auto c = static_cast<unsigned char>(s[i]);
  char32_t code = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return code;
}

// The longest prefix of at most max_bytes that does not end inside a character.
inline std::string_view cut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t n = max_bytes;
  while (n > 0 && is_continuation(static_cast<unsigned char>(s[n]))) --n;
  return s.substr(0, n);
}

// The text with every malformed byte replaced by U+FFFD, so that it is valid UTF-8.
inline std::string valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Unicode's White_Space property.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without White_Space characters at either end.
inline std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (!is_white_space(decode(s, i))) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace desktop::runtime::utf8

namespace desktop::runtime {

// The text without Unicode white space at either end; nullopt when it is not valid UTF-8.
std::optional<std::string_view> trim_unicode_white_space(std::string_view text);

}  // namespace desktop::runtime
