// The one strict JSON reader. It parses with nlohmann's SAX interface into a tree that keeps
// what a lenient DOM loses (repeated keys in source order, whether a number was written as an
// integer) and reads records from it with fixed rules: unknown members skipped, a known member
// given twice refused, required members enforced, the array form of a record accepted, integers
// only from JSON integers within range. Members a record does not read are scanned, never
// built, so a large answer costs memory only for what is read.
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
#include <type_traits>
#include <utility>
#include <vector>
#include <nlohmann/json_fwd.hpp>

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
  std::size_t skipped_items = 0;                       // Kind::Array: items scanned but not kept

  // Declared here and defined out of line: clang cannot define them inside a type that holds
  // pairs of itself.
  Value();

  // The last member with this key, as a lenient reader would keep it; null when absent.
  const Value* find_last(std::string_view key) const;
  std::size_t length() const { return items.size() + skipped_items; }
};

// What a reader looks at inside a value; the parser builds that and only scans the rest.
struct Keep {
  enum class Form : std::uint8_t {
    All,      // the whole value
    Scalar,   // a container is kept as its kind alone
    Items,    // an array's items, each as a Scalar
    Members,  // an object's members, each as a Scalar
    Record,   // the named members (or the array form's items in this order), each as given
  };
  Form form = Form::All;
  std::vector<std::pair<std::string_view, Keep>> members;  // Form::Record

  // Out of line for the same reason as Value's.
  Keep();
  Keep(Form form, std::vector<std::pair<std::string_view, Keep>> members);
};

// An object of which only this member is read, whole.
Keep only_member(std::string_view key);

inline constexpr std::size_t kMaxDepth = 128;

// Parses exactly one JSON value; only JSON whitespace may surround it, and nothing may follow.
Result<Value> parse(std::string_view input, std::size_t max_depth = kMaxDepth);
Result<Value> parse(std::string_view input, const Keep& keep, std::size_t max_depth = kMaxDepth);

// "invalid type: {what was found}, expected {expected}"
std::string invalid_type(const Value& found, std::string_view expected);
// "at line {} column {}" of `position` in `input`: lines from 1, columns the bytes before it.
std::string at_line_column(std::string_view input, std::size_t position);

// Member readers. Each fails with the reader's message and leaves `out` unspecified.
Status read(const Value& v, std::string& out);
Status read(const Value& v, bool& out);
Status read(const Value& v, std::uint32_t& out);
Status read(const Value& v, std::int32_t& out);
Status read(const Value& v, std::uint64_t& out);
// Any JSON number.
Status read(const Value& v, double& out);
Status read(const Value& v, std::vector<std::string>& out);
Status read(const Value& v, std::vector<std::uint32_t>& out);
Status read(const Value& v, std::map<std::string, std::int32_t>& out);  // later repeats win
// An RFC 3339 date and time with its offset, held in UTC.
Status read(const Value& v, std::chrono::system_clock::time_point& out);
// Any value, null included, as it stands.
Status read(const Value& v, Value& out);
Status read(const Value& v, nlohmann::json& out);

// The value as a generic tree, which keeps one member per key: the last one given.
nlohmann::json to_json(const Value& v);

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
  Keep keep;
  // Another key for the same field; given beside the key, it counts as a repeat of it.
  std::string_view alias = {};
};

template <class T>
struct KeepFor {
  // A nested record: its type declares `Keep record_keep(const T*)` beside its reader.
  static Keep get() { return record_keep(static_cast<const T*>(nullptr)); }
};
template <class T>
Keep keep_for() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_integral_v<T> || std::is_floating_point_v<T> ||
                std::is_same_v<T, std::chrono::system_clock::time_point>)
    return {Keep::Form::Scalar, {}};
  else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                     std::is_same_v<T, std::vector<std::uint32_t>>)
    return {Keep::Form::Items, {}};
  else if constexpr (std::is_same_v<T, std::map<std::string, std::int32_t>>)
    return {Keep::Form::Members, {}};
  else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, nlohmann::json>)
    return {Keep::Form::All, {}};
  else
    return KeepFor<T>::get();
}
template <class T>
struct KeepFor<std::optional<T>> {
  static Keep get() { return keep_for<T>(); }
};

template <class T>
Field required(std::string_view key, T& out) {
  return {key, Presence::Required, [&out](const Value& v) { return read(v, out); }, keep_for<T>()};
}
template <class T>
Field optional(std::string_view key, std::optional<T>& out) {
  return {key, Presence::Optional, [&out](const Value& v) { return read(v, out); }, keep_for<T>()};
}
template <class T>
Field defaulted(std::string_view key, T& out) {
  return {key, Presence::Defaulted, [&out](const Value& v) { return read(v, out); }, keep_for<T>()};
}

// What a record of these fields reads.
Keep record_keep(std::initializer_list<Field> fields);

// How a record names itself in messages; `array_name` may be empty when no array of the record
// can be too short. The options serve records whose members are named arguments, whose callers
// fix some texts of their own.
struct Shape {
  std::string_view name;
  std::string_view array_name;
  // The array form is refused like any other value that is not an object.
  bool object_only = false;
  // The fields are judged in the order given, so the first field that is repeated, missing or
  // unreadable is the failure, wherever its member stands.
  bool in_field_order = false;
  // The reason given for an absent required field; "missing field `{key}`" when unset.
  std::function<std::string(std::string_view key)> missing = nullptr;
  // The text of a failing field, from its key and the reason; the reason alone when unset.
  std::function<std::string(std::string_view key, std::string_view reason)> field_failure = nullptr;
};

// Reads a record from an object (members in any order) or from an array (values in the order of
// `fields`).
Status read_struct(const Value& v, const Shape& shape, std::initializer_list<Field> fields);

// Parses `input`, keeping only what the fields read, and reads the record from it.
Status read_record(std::string_view input, const Shape& shape, std::initializer_list<Field> fields);

}  // namespace desktop::runtime::strict_json
