// Debug text of records for log lines: `Name { field: value, ... }`, texts quoted with escapes,
// optionals as None / Some(...), lists in square brackets. A record type opts in by providing
// `std::string debug_text(const T&)` next to it (found by argument-dependent lookup).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace desktop::runtime {

std::string debug_quoted(std::string_view text);
std::string debug_float(float value);
std::string debug_float(double value);

template <class T>
std::string debug_value(const T& value);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_list : std::false_type {};
template <class T, class A>
struct is_list<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct is_list<std::array<T, N>> : std::true_type {};
}  // namespace detail

template <class T>
std::string debug_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return debug_quoted(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return debug_float(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? "Some(" + debug_value(*value) + ")" : std::string("None");
  } else if constexpr (detail::is_list<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += debug_value(item);
    }
    return out + "]";
  } else {
    return debug_text(value);
  }
}

// Builds `Name { a: 1, b: "x" }`; a record without fields prints as `Name`.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ += fields_ == 0 ? " { " : ", ";
    out_ += name;
    out_ += ": ";
    out_ += debug_value(value);
    ++fields_;
    return *this;
  }
  std::string finish() { return fields_ == 0 ? out_ : out_ + " }"; }

 private:
  std::string out_;
  int fields_ = 0;
};

// Builds `Name(value)`.
template <class T>
std::string debug_tuple(std::string_view name, const T& value) {
  return std::string(name) + "(" + debug_value(value) + ")";
}

}  // namespace desktop::runtime
