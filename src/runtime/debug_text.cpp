/*
 * Renders strings and floating-point numbers as log text, escaping byte by byte and keeping
 * non-finite values apart from ordinary numbers.
 */
#include "runtime/debug_text.h"

#include <cmath>
#include <fmt/format.h>

namespace desktop::runtime {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {
// Shortest text that reads back to the same value, always with a fraction: 1.0, 0.25, 1e-7.
template <class F>
std::string shortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // A whole value such as 1 formats without a point and gains ".0"; an exponent already marks it
  // as floating-point.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}
}  // namespace

// Staying in float keeps 0.1f as 0.1; widened to double it would print as 0.10000000149011612.
std::string debug_float(float value) {
  return shortest(value);
}
std::string debug_float(double value) {
  return shortest(value);
}

}  // namespace desktop::runtime
