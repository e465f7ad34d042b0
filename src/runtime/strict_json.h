// The one strict JSON reader. It parses with nlohmann's SAX interface into a tree that keeps
// what a lenient DOM loses (repeated keys in source order, whether a number was written as an
// integer) and reads records from it with fixed rules: unknown members skipped, a known member
// given twice refused, required members enforced, the array form of a record accepted, integers
// only from JSON integers within range.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace desktop::runtime::strict_json {

struct Value {
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Negative,
    Unsigned,
    Float,
    String,
    Array,
    Object
  };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t negative = 0;    // Kind::Negative: an integer below zero
  std::uint64_t unsigned_ = 0;  // Kind::Unsigned: an integer of zero or more
  std::string text;             // Kind::String, or the number as written for Kind::Float
  std::vector<Value> items;     // Kind::Array
  std::vector<std::pair<std::string, Value>> members;  // Kind::Object, repeats kept

  // The last member with this key, as a lenient reader would keep it; null when absent.
  const Value* find_last(std::string_view key) const;
};

inline constexpr std::size_t kMaxDepth = 128;

// Parses exactly one JSON value; only JSON whitespace may surround it.
Result<Value> parse(std::string_view input, std::size_t max_depth = kMaxDepth);

// "invalid type: {what was found}, expected {expected}"
std::string invalid_type(const Value& found, std::string_view expected);

// Member readers. Each fails with the reader's message and leaves `out` unspecified.
Status read(const Value& v, std::string& out);
Status read(const Value& v, bool& out);
Status read(const Value& v, std::uint32_t& out);
Status read(const Value& v, std::int32_t& out);
Status read(const Value& v, std::vector<std::string>& out);
Status read(const Value& v, std::map<std::string, std::int32_t>& out);  // later repeats win
// An RFC 3339 date and time with its offset, held in UTC.
Status read(const Value& v, std::chrono::system_clock::time_point& out);

template <class T>
Status read(const Value& v, std::optional<T>& out) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto s = read(v, value); !s) return s;
  out = std::move(value);
  return {};
}

enum class Presence : std::uint8_t {
  Required,   // the read fails without it
  Optional,   // may be absent from an object; must be present in the array form
  Defaulted,  // may be absent from an object and left off the end of the array form
};

struct Field {
  std::string_view key;
  Presence presence;
  std::function<Status(const Value&)> read;
};

template <class T>
Field required(std::string_view key, T& out) {
  return {key, Presence::Required, [&out](const Value& v) { return read(v, out); }};
}
template <class T>
Field optional(std::string_view key, std::optional<T>& out) {
  return {key, Presence::Optional, [&out](const Value& v) { return read(v, out); }};
}
template <class T>
Field defaulted(std::string_view key, T& out) {
  return {key, Presence::Defaulted, [&out](const Value& v) { return read(v, out); }};
}

// How a record names itself in messages; `array_name` may be empty when no array of the record
// can be too short.
struct Shape {
  std::string_view name;
  std::string_view array_name;
};

// Reads a record from an object (members in any order) or from an array (values in the order of
// `fields`).
Status read_struct(const Value& v, const Shape& shape, std::initializer_list<Field> fields);

}  // namespace desktop::runtime::strict_json
