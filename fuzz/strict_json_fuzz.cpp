// The strict reader against its own rules: what it accepts, whole or in part, is JSON; a tree it
// builds, written back as JSON, reads back the same; and every partial form keeps exactly the
// part of the whole tree it names.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "plain_json.h"
#include "runtime/strict_json.h"

namespace sj = desktop::runtime::strict_json;
using Kind = sj::Value::Kind;
using Form = sj::Keep::Form;

namespace {

// Recurses through the tree and appends compact JSON to one shared string. String values and
// object keys go through nlohmann's dump, which adds the quotes and escapes and throws on invalid
// UTF-8, so the fuzzer relies on the reader having let none through.
void write(const sj::Value& v, std::string& out) {
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Boolean:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::Negative:
      out += std::to_string(v.negative);
      return;
    case Kind::Unsigned:
      out += std::to_string(v.unsigned_);
      return;
    case Kind::Float:
      // The number's own text is copied without passing through a double, so the second read sees
      // the same digits; same() compares that text, and a reformatted 1.50 would count as a
      // difference.
      out += v.text;
      return;
    case Kind::String:
      out += nlohmann::json(v.text).dump();
      return;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write(v.items[i], out);
      }
      out += ']';
      return;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        out += nlohmann::json(v.members[i].first).dump();
        out += ':';
        write(v.members[i].second, out);
      }
      out += '}';
      return;
  }
}

// Structural equality, recursive and sensitive to order: two objects with the same members in a
// different order are not the same. The count of skipped items takes part, so a partial tree must
// also agree on what it left out.
bool same(const sj::Value& a, const sj::Value& b) {
  // The sizes are compared before the loops because both index b with bounds taken from a.
  if (a.kind != b.kind || a.boolean != b.boolean || a.negative != b.negative ||
      a.unsigned_ != b.unsigned_ || a.text != b.text || a.skipped_items != b.skipped_items ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size())
    return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i])) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second))
      return false;
  return true;
}

// What a partial read keeps of the whole tree, written from the rules in strict_json.h.
sj::Value project(const sj::Value& whole, const sj::Keep& keep) {
  // Starts as the node without its children; items and members stay empty until the chosen form
  // adds them.
  sj::Value out;
  out.kind = whole.kind;
  out.boolean = whole.boolean;
  out.negative = whole.negative;
  out.unsigned_ = whole.unsigned_;
  out.text = whole.text;
  // Applied to children one level down: a nested container keeps its kind but loses its content.
  const sj::Keep scalar{Form::Scalar, {}};
  switch (keep.form) {
    case Form::All:
      return whole;
    case Form::Scalar:
      // An array of three items becomes an empty array with skipped_items at 3. Dropped object
      // members leave no count.
      out.skipped_items = whole.items.size();
      return out;
    case Form::Items:
      // Each item survives in its scalar form, so [1,[2,3]] becomes 1 and an empty array with two
      // skipped items. Members of an object are dropped here.
      for (const auto& item : whole.items) out.items.push_back(project(item, scalar));
      return out;
    case Form::Members:
      out.skipped_items = whole.items.size();
      for (const auto& [key, value] : whole.members)
        out.members.emplace_back(key, project(value, scalar));
      return out;
    case Form::Record:
      // For arrays the record works by position and ignores the names: item i is read with the
      // form of the i-th member. With the four-member record from keeps(), an array of six keeps
      // four items and counts two as skipped.
      for (std::size_t i = 0; i < whole.items.size(); ++i) {
        if (i < keep.members.size())
          out.items.push_back(project(whole.items[i], keep.members[i].second));
        else
          ++out.skipped_items;
      }
      // The tree's members drive the outer loop, so the kept ones stay in document order, not in
      // the order of the record. Keys the record doesn't name vanish without being counted.
      for (const auto& [key, value] : whole.members)
        for (const auto& [name, member_keep] : keep.members)
          if (name == key) {
            out.members.emplace_back(key, project(value, member_keep));
            // The first entry with a matching name decides, so one member of the tree is added at
            // most once even if a record repeats a name.
            break;
          }
      return out;
  }
  return out;
}

// The forms tried on every input. The static is built on the first call and then reused, so later
// inputs don't pay for it.
const std::vector<sj::Keep>& keeps() {
  static const std::vector<sj::Keep> all = [] {
    std::vector<sj::Keep> k;
    k.push_back({Form::Scalar, {}});
    k.push_back({Form::Items, {}});
    k.push_back({Form::Members, {}});
    k.push_back(sj::only_member("a"));
    // A record inside a record, so that the forms are followed below the first level: of
    // {"c":{"d":[1],"e":2}} the part under c keeps d and drops e.
    sj::Keep inner{Form::Record, {}};
    inner.members.emplace_back("d", sj::Keep{Form::Items, {}});
    sj::Keep record{Form::Record, {}};
    record.members.emplace_back("a", sj::Keep{});
    record.members.emplace_back("b", sj::Keep{Form::Scalar, {}});
    record.members.emplace_back("c", inner);
    record.members.emplace_back("", sj::Keep{Form::Members, {}});
    k.push_back(record);
    return k;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto whole = sj::parse(input);
  // Filled by is_json on first use and reused afterwards, so the second parser runs at most once
  // per input, and not at all when every read fails.
  std::optional<fuzz::PlainJson> plain;
  auto is_json = [&] {
    if (!plain) plain = fuzz::plain_json(input);
    return plain->value.has_value();
  };
  for (const auto& keep : keeps()) {
    auto part = sj::parse(input, keep);
    if (part) FUZZ_CHECK(is_json());
    // A number beyond a double's range fails the read only where it is kept.
    if (part.ok() != whole.ok())
      FUZZ_CHECK(part.ok() && whole.error().find("number overflow") != std::string::npos);
    // Comparable only when both reads succeed: a partial read may pass over a number that makes
    // the whole read fail.
    if (whole && part) FUZZ_CHECK(same(*part, project(*whole, keep)));
  }
  if (!whole) return 0;
  // A whole tree keeps every number, so none may lie beyond a double's range; a partial read has
  // no such check.
  FUZZ_CHECK(is_json() && plain->huge_numbers == 0);
  std::string text;
  // The round trip compares trees, not texts, because spacing and escapes of the input may differ
  // from what write() produces.
  write(*whole, text);
  auto again = sj::parse(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(same(*again, *whole));
  // The member readers on the tree: failures are values, never faults.
  std::string s;
  // The same root goes to readers of seven target types whatever its kind, so mismatched pairs are
  // exercised too. The results are discarded.
  bool b = false;
  std::uint32_t u = 0;
  std::int32_t i = 0;
  std::vector<std::string> list;
  std::map<std::string, std::int32_t> map;
  std::chrono::system_clock::time_point t;
  (void)sj::read(*whole, s);
  (void)sj::read(*whole, b);
  (void)sj::read(*whole, u);
  (void)sj::read(*whole, i);
  (void)sj::read(*whole, list);
  (void)sj::read(*whole, map);
  (void)sj::read(*whole, t);
  (void)sj::invalid_type(*whole, "x");
  return 0;
}
