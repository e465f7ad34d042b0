/*
 * Walks the whole text first, so one malformed byte, even in its middle, yields nullopt before any
 * trimming.
 */
#include "runtime/utf8.h"

namespace desktop::runtime {

std::optional<std::string_view> trim_unicode_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length(text, i);
    if (n == 0) return std::nullopt;
    i += n;
  }
  return utf8::trim_white_space(text);
}

}  // namespace desktop::runtime
