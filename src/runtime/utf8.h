// UTF-8 reading for texts from the environment and other outside sources.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace desktop::runtime {

// Decodes the sequence at text[i] and moves i past it; nullopt (i unchanged) when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end; nullopt when it is not valid UTF-8.
std::optional<std::string_view> trim_unicode_white_space(std::string_view text);

}  // namespace desktop::runtime
