/*
 * Turns JSON text into a Value tree and fills the caller's variables from it. read_record derives
 * a Keep from its fields, parse runs nlohmann's SAX parser over a TreeBuilder that builds what the
 * Keep names, and read_struct hands each value to its field's reader. A parse that stops on a
 * number too large for a double is repeated over a copy with such numbers masked. Keeps are held
 * by pointer and contain string views, so they and their keys must outlive the parse.
 */
#include "runtime/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <limits>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/rfc3339.h"
#include "runtime/utf8.h"

namespace desktop::runtime::strict_json {

Value::Value() = default;
Keep::Keep() = default;
Keep::Keep(Form form, std::vector<std::pair<std::string_view, Keep>> members)
    : form(form), members(std::move(members)) {}

namespace {

using Kind = Value::Kind;

using Form = Keep::Form;

const Keep KEEP_ALL{Form::All, {}};
const Keep KEEP_SCALAR{Form::Scalar, {}};

// How much of an input's token a message quotes: an answer may hold megabytes in one string.
constexpr std::size_t kQuotedPrefix = 48;

std::string quoted_prefix(std::string_view token) {
  auto head = utf8::cut(token, kQuotedPrefix);
  return head.size() < token.size() ? std::string(head) + "…" : std::string(token);
}

// A number too large for a double stands in the input re-read as this, padded with white space
// to its own length; a skipped member need only be well-formed, a read one is refused.
constexpr std::string_view kOverflowStandIn = "-0e-0";
constexpr std::string_view kStandInWrittenAs = "-0e00";  // the stand-in where the input has it

// Builds the part of the tree that `keep` asks for and only scans the rest; refuses nesting
// beyond the limit before it is allocated.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(const Keep& keep, std::size_t max_depth,
              const std::vector<std::string>* overflowed = nullptr)
      : root_keep_(keep), max_depth_(max_depth), overflowed_(overflowed) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool val) override {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = val;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    stand_in_token_.reset();
    Value v;
    // nlohmann sends integers written with a minus sign here, so -0 arrives as 0 and is stored as
    // Unsigned, which keeps Negative strictly below zero.
    if (val < 0) {
      v.kind = Kind::Negative;
      v.negative = val;
    } else {
      v.kind = Kind::Unsigned;
      v.unsigned_ = static_cast<std::uint64_t>(val);
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    stand_in_token_.reset();
    Value v;
    v.kind = Kind::Unsigned;
    v.unsigned_ = val;
    return put(std::move(v));
  }
  bool number_float(number_float_t, const string_t& s) override {
    stand_in_token_.reset();
    if (overflowed_ && s == kOverflowStandIn) {
      stand_in_token_ = std::min(next_overflow_++, overflowed_->size() - 1);
      const std::string& original = (*overflowed_)[*stand_in_token_];
      // arriving_keep() advances the parent array's index, so it has to run once per value. This
      // path bypasses put(), which would otherwise make that call.
      if (skipping() || !arriving_keep()) return true;
      error_ = fmt::format("number overflow parsing '{}'", quoted_prefix(original));
      return false;
    }
    if (skipping()) return true;
    Value v;
    v.kind = Kind::Float;
    // The text is kept instead of the double, so read() and to_json() convert it later and
    // messages can quote it. Integers too large for 64 bits also arrive here: 18446744073709551616
    // becomes a Float, which the integer readers refuse.
    v.text = s;
    return put(std::move(v));
  }
  bool string(string_t& val) override {
    stand_in_token_.reset();
    if (skipping()) return true;
    Value v;
    v.kind = Kind::String;
    v.text = std::move(val);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool key(string_t& val) override {
    stand_in_token_.reset();
    if (skipping()) return true;
    // A repeated key gets the same Keep again, so both members are built and the record readers
    // can see the duplicate. A null result makes the coming value be scanned and dropped.
    pending_keep_ = member_keep(*stack_.back().keep, val);
    if (pending_keep_) pending_key_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    if (!error_) {
      position_ = position;
      overflow_ = ex.id == 406;
      std::string what = ex.what();
      // Drop nlohmann's "[json.exception.parse_error.101] parse error at ..: " prefix.
      if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
      // The message quotes the token it stopped in, which may be the rest of a huge string.
      if (auto at = what.rfind(last_token); !last_token.empty() && at != std::string::npos)
        what.replace(at, last_token.size(), quoted_prefix(as_written(last_token)));
      error_ = std::move(what);
    }
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::optional<std::string>& error() const { return error_; }
  std::size_t position() const { return position_; }
  bool depth_exceeded() const { return depth_exceeded_; }
  // The input has a number beyond a double's range; it may yet be one nothing reads.
  bool overflow() const { return overflow_; }

 private:
  // The value pointer leads into the tree under construction. It stays valid because place() grows
  // just the innermost open container's vectors, and at that moment no frame points at their
  // elements.
  struct Frame {
    Value* value;
    const Keep* keep;
    std::size_t index = 0;  // arrays: the next item's position
  };

  static const Keep* member_keep(const Keep& parent, std::string_view key) {
    switch (parent.form) {
      case Form::All:
        return &KEEP_ALL;
      case Form::Members:
        return &KEEP_SCALAR;
      case Form::Record:
        for (const auto& [name, keep] : parent.members)
          if (name == key) return &keep;
        return nullptr;
      case Form::Scalar:
      case Form::Items:
        return nullptr;
    }
    return nullptr;
  }

  static const Keep* item_keep(const Keep& parent, std::size_t index) {
    switch (parent.form) {
      case Form::All:
        return &KEEP_ALL;
      case Form::Items:
        return &KEEP_SCALAR;
      case Form::Record:
        return index < parent.members.size() ? &parent.members[index].second : nullptr;
      case Form::Scalar:
      case Form::Members:
        return nullptr;
    }
    return nullptr;
  }

  bool skipping() const { return skip_depth_ > 0; }

  // The parser's text since its last number or string, which starts with the stand-in when that
  // was the last one, as the input has it.
  std::string as_written(const std::string& token) const {
    if (!stand_in_token_) return token;
    const std::string& original = (*overflowed_)[*stand_in_token_];
    std::string stand_in(kOverflowStandIn);
    stand_in.resize(original.size(), ' ');
    if (!token.starts_with(stand_in)) return token;
    return original + token.substr(original.size());
  }

  // What applies to the value that arrives now; null when it is only scanned.
  const Keep* arriving_keep() {
    if (stack_.empty()) return &root_keep_;
    Frame& parent = stack_.back();
    if (parent.value->kind == Kind::Object) return pending_keep_;
    // The index moves on for dropped items too, and skipped_items counts them, so Value::length()
    // still gives the array's real size: [1,2,3] under a two-member Record builds two items and
    // skips one.
    const Keep* keep = item_keep(*parent.keep, parent.index++);
    if (!keep) ++parent.value->skipped_items;
    return keep;
  }

  // Returning true for a dropped value tells nlohmann to go on; false would end the parse as
  // failed.
  bool put(Value v) {
    if (skipping()) return true;
    if (!arriving_keep()) return true;
    place(std::move(v));
    return true;
  }

  // Call it after arriving_keep() has returned a Keep. In an object it uses up pending_key_, so a
  // nested object's keys can reuse that field once their parent has been placed.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back().value;
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(v));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(pending_key_), std::move(v));
    return &parent.members.back().second;
  }

  bool open(Kind kind) {
    // Built and skipped containers count alike, so the limit also holds in parts that are not
    // read. With the default of 128, the 128th nested container opens and the 129th fails. This
    // also bounds the recursion of to_json() over a parsed tree.
    if (stack_.size() + skip_depth_ >= max_depth_) {
      depth_exceeded_ = true;
      error_ = "recursion limit exceeded";
      return false;
    }
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    const Keep* keep = arriving_keep();
    if (!keep) {
      skip_depth_ = 1;
      return true;
    }
    Value v;
    v.kind = kind;
    stack_.push_back({place(std::move(v)), keep});
    return true;
  }

  bool close() {
    if (skipping())
      --skip_depth_;
    else
      stack_.pop_back();
    return true;
  }

  const Keep& root_keep_;
  std::size_t max_depth_;
  Value root_;
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  const Keep* pending_keep_ = nullptr;
  std::string pending_key_;
  std::optional<std::string> error_;
  std::size_t position_ = 0;
  bool depth_exceeded_ = false;
  bool overflow_ = false;
  const std::vector<std::string>* overflowed_;
  std::size_t next_overflow_ = 0;
  // The stand-in the parser last read, by its place in overflowed_, until it reads another
  // number or a string.
  std::optional<std::size_t> stand_in_token_;
};

// strtod as the reader takes numbers, whatever the process's locale.
double c_strtod(const std::string& token) {
  // Created once and kept for the life of the process. strtod_l gives infinity for a number beyond
  // the range, which stand_in_overflows() tests for.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(token.c_str(), nullptr, c_locale);
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the JSON number at the start of `s`, read as the parser reads one (greedily,
// stopping at the first character that cannot continue it); 0 when it is no number at all.
std::size_t number_length(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && digit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero ends the integer part, so 012 gives 1 and the rest is left to the parser, while
  // a lone minus, 1. and 1e give 0.
  if (i < s.size() && s[i] == '0')
    ++i;
  else if (!digits())
    return 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// The input with every number beyond a double's range replaced by the stand-in (and the
// stand-in itself, where the input writes it, by an equal number), at the same positions; the
// replaced numbers in input order.
std::string stand_in_overflows(std::string_view input, std::vector<std::string>& overflowed) {
  std::string out(input);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !digit(c)) continue;
    // What follows the number, even more number characters ("1e400.5"), is left for the
    // parser to refuse.
    std::size_t end = i + std::max<std::size_t>(number_length(std::string_view(out).substr(i)), 1);
    std::string token = out.substr(i, end - i);
    if (token == kOverflowStandIn) {
      out.replace(i, token.size(), kStandInWrittenAs);
    } else if (token.size() >= kOverflowStandIn.size() && std::isinf(c_strtod(token))) {
      overflowed.push_back(token);
      std::string stand_in(kOverflowStandIn);
      stand_in.resize(token.size(), ' ');
      out.replace(i, token.size(), stand_in);
    }
    // end is at least i + 1, since a length of 0 was raised to 1; without that a lone minus would
    // hold the loop in place forever.
    i = end - 1;
  }
  return out;
}

bool only_whitespace(std::string_view s) {
  return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return fmt::format("boolean `{}`", v.boolean);
    case Kind::Negative:
      return fmt::format("integer `{}`", v.negative);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", v.unsigned_);
    case Kind::Float:
      return fmt::format("floating point `{}`", quoted_prefix(v.text));
    case Kind::String: {
      auto head = utf8::cut(v.text, kQuotedPrefix);
      // Dumping supplies the quotes and escapes. The replace handler matters because nlohmann's
      // default throws on invalid UTF-8, and this runs while an error is being reported.
      return fmt::format("string {}{}",
                         nlohmann::json(std::string(head))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         head.size() < v.text.size() ? "…" : "");
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// Compares in 64 bits before narrowing. For unsigned types the minimum is 0, so a Negative value
// is refused; for i32, 2147483647 passes and 2147483648 does not. A number written as 1.0 is a
// Float and fails by type, though its value is whole.
template <class Int>
Status read_integer(const Value& v, Int& out, std::string_view name) {
  if (v.kind == Kind::Unsigned) {
    if (v.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return Err(fmt::format("invalid value: integer `{}`, expected {}", v.unsigned_, name));
    out = static_cast<Int>(v.unsigned_);
    return {};
  }
  if (v.kind == Kind::Negative) {
    if (v.negative < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
      return Err(fmt::format("invalid value: integer `{}`, expected {}", v.negative, name));
    out = static_cast<Int>(v.negative);
    return {};
  }
  return Err(invalid_type(v, name));
}

}  // namespace

std::string at_line_column(std::string_view input, std::size_t position) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < position && i < input.size(); ++i) {
    if (input[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

const Value* Value::find_last(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

namespace {
std::string failure(std::string_view input, const TreeBuilder& builder);

Result<Value> parse_text(std::string_view input, const Keep& keep, std::size_t max_depth) {
  if (only_whitespace(input)) return Err(std::string("EOF while parsing a value"));
  // nlohmann skips a leading byte order mark, so it has to be refused before the parser sees it.
  if (input.substr(0, 3) == "\xEF\xBB\xBF")
    return Err(std::string("expected value at line 1 column 1"));
  TreeBuilder builder(keep, max_depth);
  bool ok = nlohmann::json::sax_parse(input, &builder, nlohmann::json::input_format_t::json, true);
  if (ok && !builder.error()) return builder.take_root();
  if (builder.overflow()) {
    // Rare: read again with the huge numbers standing in, so that only read ones fail.
    std::vector<std::string> overflowed;
    std::string again = stand_in_overflows(input, overflowed);
    if (!overflowed.empty()) {
      TreeBuilder second(keep, max_depth, &overflowed);
      ok = nlohmann::json::sax_parse(again, &second, nlohmann::json::input_format_t::json, true);
      if (ok && !second.error()) return second.take_root();
      // The copy has the same length and line breaks as input, so positions found in it hold for
      // input.
      return Err(failure(input, second));
    }
  }
  return Err(failure(input, builder));
}

// Rewords nlohmann's complaint about text after the value and adds where it stands; other messages
// pass through as the builder left them. Nesting errors return first, as they set no position.
std::string failure(std::string_view input, const TreeBuilder& builder) {
  std::string message = builder.error().value_or("invalid JSON");
  if (builder.depth_exceeded()) return message;
  if (message.find("expected end of input") != std::string::npos)
    return "trailing characters " + at_line_column(input, builder.position());
  return message;
}
}  // namespace

Result<Value> parse(std::string_view input, std::size_t max_depth) {
  return parse(input, KEEP_ALL, max_depth);
}

Result<Value> parse(std::string_view input, const Keep& keep, std::size_t max_depth) {
  // nlohmann's reader takes a NUL byte for the end of the input; JSON allows none anywhere.
  auto nul = input.find('\0');
  if (nul == std::string_view::npos) return parse_text(input, keep, max_depth);
  auto head = parse_text(input.substr(0, nul), keep, max_depth);
  if (!head) return head;
  return Err("trailing characters " + at_line_column(input, nul + 1));
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

Status read(const Value& v, std::string& out) {
  if (v.kind != Kind::String) return Err(invalid_type(v, "a string"));
  out = v.text;
  return {};
}

Status read(const Value& v, bool& out) {
  if (v.kind != Kind::Boolean) return Err(invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

Status read(const Value& v, std::uint32_t& out) {
  return read_integer(v, out, "u32");
}

Status read(const Value& v, std::int32_t& out) {
  return read_integer(v, out, "i32");
}

Status read(const Value& v, std::uint64_t& out) {
  return read_integer(v, out, "u64");
}

Status read(const Value& v, Value& out) {
  out = v;
  return {};
}

Status read(const Value& v, nlohmann::json& out) {
  out = to_json(v);
  return {};
}

nlohmann::json to_json(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return v.boolean;
    case Kind::Negative:
      return v.negative;
    case Kind::Unsigned:
      return v.unsigned_;
    case Kind::Float:
      return c_strtod(v.text);
    case Kind::String:
      return v.text;
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : v.items) out.push_back(to_json(item));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& [key, member] : v.members) out[key] = to_json(member);
      return out;
    }
  }
  return nullptr;
}

Status read(const Value& v, double& out) {
  switch (v.kind) {
    case Kind::Unsigned:
      out = static_cast<double>(v.unsigned_);
      return {};
    case Kind::Negative:
      out = static_cast<double>(v.negative);
      return {};
    case Kind::Float: {
      const char* end = v.text.data() + v.text.size();
      // from_chars ignores the locale; comparing at with end ensures that the whole text was used.
      auto [at, ec] = std::from_chars(v.text.data(), end, out);
      if (ec == std::errc{} && at == end) return {};
      return Err(fmt::format("invalid number: {}", v.text));
    }
    default:
      return Err(invalid_type(v, "f64"));
  }
}

// Items are read one by one, so a null or 1.5 among them fails the whole read and leaves out
// holding the items before it.
Status read(const Value& v, std::vector<std::uint32_t>& out) {
  if (v.kind != Kind::Array) return Err(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    std::uint32_t n = 0;
    if (auto r = read(item, n); !r) return r;
    out.push_back(n);
  }
  return {};
}

Status read(const Value& v, std::vector<std::string>& out) {
  if (v.kind != Kind::Array) return Err(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    std::string s;
    if (auto r = read(item, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

Status read(const Value& v, std::map<std::string, std::int32_t>& out) {
  if (v.kind != Kind::Object) return Err(invalid_type(v, "a map"));
  out.clear();
  // Repeats are each read, so a bad earlier value fails the map even when a later one would
  // replace it.
  for (const auto& [key, value] : v.members) {
    std::int32_t n = 0;
    if (auto r = read(value, n); !r) return r;
    out[key] = n;
  }
  return {};
}

Status read(const Value& v, std::chrono::system_clock::time_point& out) {
  constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
  if (v.kind != Kind::String) return Err(invalid_type(v, kExpected));
  auto parsed = parse_rfc3339(v.text, Rfc3339Form::strict);
  if (!parsed)
    return Err(std::string(parsed.error() == Rfc3339Error::out_of_range
                               ? "date and time out of range"
                               : "input contains invalid characters"));
  out = *parsed;
  return {};
}

namespace {

// An empty alias means there is none. Without that check, a member whose key is the empty string
// would match a field that has no alias.
bool names(const Field& field, std::string_view key) {
  return field.key == key || (!field.alias.empty() && field.alias == key);
}

std::size_t field_index(std::initializer_list<Field> fields, std::string_view key) {
  std::size_t i = 0;
  for (const Field& field : fields) {
    if (names(field, key)) break;
    ++i;
  }
  return i;
}

// Missing, repeated and unreadable fields all end here, so field_failure wraps each of those
// reasons, including a text made by shape.missing. Length errors of the array form bypass it.
Status field_failed(const Shape& shape, const Field& field, std::string reason) {
  if (shape.field_failure) return Err(shape.field_failure(field.key, reason));
  return Err(std::move(reason));
}

Status field_missing(const Shape& shape, const Field& field) {
  return field_failed(
      shape, field,
      shape.missing ? shape.missing(field.key) : fmt::format("missing field `{}`", field.key));
}

Status field_repeated(const Shape& shape, const Field& field) {
  return field_failed(shape, field, fmt::format("duplicate field `{}`", field.key));
}

// Matches by position. A short array is accepted if the fields past its end are Defaulted; their
// variables keep what they held. With a required and b defaulted, [1] passes and [] gives invalid
// length 0.
Status read_array(const Value& v, const Shape& shape, std::initializer_list<Field> fields) {
  std::size_t i = 0;
  for (const Field& field : fields) {
    if (i < v.items.size()) {
      if (auto r = field.read(v.items[i]); !r) return field_failed(shape, field, r.error());
    } else if (field.presence != Presence::Defaulted) {
      return Err(fmt::format("invalid length {}, expected {}", v.length(), shape.array_name));
    }
    ++i;
  }
  // length() includes items that were scanned but not built, so three values for two fields are
  // noticed. The fields have been read by then, so their variables are already changed.
  if (v.length() > fields.size())
    return Err(fmt::format("invalid length {}, expected fewer elements in array", v.length()));
  return {};
}

// The members in their order: the first that fails is the failure.
Status read_members(const Value& v, const Shape& shape, std::initializer_list<Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    std::size_t i = field_index(fields, key);
    if (i == fields.size()) continue;  // not ours: skipped
    const Field& field = fields.begin()[i];
    if (seen[i]) return field_repeated(shape, field);
    seen[i] = true;
    if (auto r = field.read(value); !r) return field_failed(shape, field, r.error());
  }
  // Absent fields are looked for after the members, so an unreadable member is reported ahead of a
  // missing one.
  std::size_t i = 0;
  for (const Field& field : fields) {
    if (!seen[i++] && field.presence == Presence::Required) return field_missing(shape, field);
  }
  return {};
}

// Fields in their order: each member is found first, then the fields are read one by one.
Status read_in_field_order(const Value& v, const Shape& shape,
                           std::initializer_list<Field> fields) {
  // Gathering first makes the outcome independent of member order. With required fields a and b
  // and an input holding just an unreadable b, this reports a as missing, while read_members()
  // reports b.
  std::vector<const Value*> found(fields.size(), nullptr);
  std::vector<bool> repeated(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    std::size_t i = field_index(fields, key);
    if (i == fields.size()) continue;
    if (found[i]) repeated[i] = true;
    found[i] = &value;
  }
  std::size_t i = 0;
  for (const Field& field : fields) {
    const Value* value = found[i];
    if (repeated[i++]) return field_repeated(shape, field);
    if (!value) {
      if (field.presence == Presence::Required) return field_missing(shape, field);
      continue;
    }
    if (auto r = field.read(*value); !r) return field_failed(shape, field, r.error());
  }
  return {};
}

}  // namespace

// With object_only set, an array falls through to the type error. On failure, fields read earlier
// have already been stored in their variables.
Status read_struct(const Value& v, const Shape& shape, std::initializer_list<Field> fields) {
  if (v.kind == Kind::Array && !shape.object_only) return read_array(v, shape, fields);
  if (v.kind != Kind::Object) return Err(invalid_type(v, shape.name));
  return shape.in_field_order ? read_in_field_order(v, shape, fields)
                              : read_members(v, shape, fields);
}

// The Keep stores a view of key, so the characters must outlive it.
Keep only_member(std::string_view key) {
  Keep keep{Form::Record, {}};
  keep.members.emplace_back(key, KEEP_ALL);
  return keep;
}

Keep record_keep(std::initializer_list<Field> fields) {
  Keep keep{Form::Record, {}};
  for (const Field& field : fields) {
    // Both names are listed because the parser drops members the Keep does not name: without the
    // alias entry, a field given under it would look absent.
    keep.members.emplace_back(field.key, field.keep);
    if (!field.alias.empty()) keep.members.emplace_back(field.alias, field.keep);
  }
  return keep;
}

Status read_record(std::string_view input, const Shape& shape,
                   std::initializer_list<Field> fields) {
  // The temporary Keep lives until this full expression ends, which covers the parse. The
  // resulting tree owns its text, so it needs neither the Keep nor input afterwards.
  auto parsed = parse(input, record_keep(fields));
  if (!parsed) return Err(std::move(parsed).error());
  return read_struct(*parsed, shape, fields);
}

}  // namespace desktop::runtime::strict_json
