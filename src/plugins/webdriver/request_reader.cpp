/*
 * Checks and decodes the bodies of execute and navigate requests, refusing with a status and a
 * worded message. The content type comes first (415), then the size (413), the JSON syntax (400)
 * and the fit of the fields (422). The strict reader supplies the values and the wording of syntax
 * errors. Only when the fields do not fit is the raw text scanned again, to find the line and
 * column that end the message.
 */
#include "plugins/webdriver/request_reader.h"

#include <fmt/format.h>

#include <vector>
#include <nlohmann/json.hpp>

#include "runtime/ascii.h"
#include "runtime/strict_json.h"

namespace desktop::plugins::webdriver {
namespace {

namespace sj = runtime::strict_json;
using Kind = sj::Value::Kind;

constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kUnfit = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kBuffer = "Failed to buffer the request body: ";

// Where the top-level members (or items) of a body that parsed end, so that a message can name
// the line and column of its fault.
struct Span {
  std::string key;  // members only, decoded
  // Just past the key's closing quote; stays 0 for array items.
  std::size_t key_end = 0;
  std::size_t value_end = 0;
};
struct Layout {
  std::vector<Span> spans;
  // Just past the whole root value. A scalar root sets only this and leaves spans empty.
  std::size_t root_end = 0;
};

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Expects i on the opening quote and returns the index past the closing one. A backslash skips the
// character after it, so an escaped quote does not end the string.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

// The index just past the value at `i`; the text is known to be valid JSON.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return skip_string(s, i);
  // A number, true, false or null runs to the next separator: in [12, 3] the value at index 1 ends
  // at 3.
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && std::string_view(",]} \t\n\r").find(s[i]) == std::string_view::npos) ++i;
    return i;
  }
  // One counter serves both bracket kinds, since valid JSON nests them properly. Strings are
  // skipped whole so that a brace inside one is not counted. For {"a":[1]} the depth goes 1, 2, 1,
  // 0 and the result is 9.
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++i;
    if (depth == 0) return i;
  }
  return i;
}

// Records only the top level; nested values are stepped over by skip_value. For {"a": 1} the
// single span has key_end 4 and value_end 7, and root_end is 8.
Layout scan(std::string_view s) {
  Layout layout;
  std::size_t i = skip_blanks(s, 0);
  if (i >= s.size() || (s[i] != '{' && s[i] != '[')) {
    layout.root_end = skip_value(s, i);
    return layout;
  }
  const bool object = s[i] == '{';
  const char close = object ? '}' : ']';
  i = skip_blanks(s, i + 1);
  while (i < s.size() && s[i] != close) {
    Span span;
    if (object) {
      std::size_t start = i;
      i = skip_string(s, i);
      span.key_end = i;
      // Decoded by the JSON parser so that a key written with escapes still compares equal to the
      // plain field name.
      span.key = nlohmann::json::parse(s.substr(start, i - start)).get<std::string>();
      i = skip_blanks(s, i);
      i = skip_blanks(s, i + 1);  // the colon
    }
    i = skip_value(s, i);
    span.value_end = i;
    layout.spans.push_back(std::move(span));
    i = skip_blanks(s, i);
    if (i < s.size() && s[i] == ',') i = skip_blanks(s, i + 1);
  }
  // i stands on the closing bracket here; the minimum keeps the index inside the text should it
  // have run out.
  layout.root_end = std::min(i + 1, s.size());
  return layout;
}

// " at line {} column {}", as the strict reader words its own positions.
std::string at(std::string_view s, std::size_t end) {
  return fmt::format(" {}", sj::at_line_column(s, end));
}

// The field whose reader failed: its key and its place in the array form.
struct Fault {
  std::string_view key;
  std::size_t index = 0;
};

std::string unfit_message(std::string_view body, const sj::Value& root, std::string message,
                          const std::optional<Fault>& fault) {
  // The position depends on the fault: a repeated key points past its second occurrence, a failed
  // field past its value, and anything else, such as a scalar root, past the whole root. Only the
  // object form puts the field's name before the message.
  const Layout layout = scan(body);
  if (root.kind == Kind::Object) {
    constexpr std::string_view dup = "duplicate field `";
    if (message.starts_with(dup)) {
      // The extra 1 drops the closing backtick: duplicate field `url` yields url.
      std::string key = message.substr(dup.size(), message.size() - dup.size() - 1);
      int seen = 0;
      for (const auto& span : layout.spans)
        if (span.key == key && ++seen == 2) return message + at(body, span.key_end);
    }
    if (fault) {
      for (const auto& span : layout.spans)
        if (span.key == fault->key)
          return std::string(fault->key) + ": " + message + at(body, span.value_end);
    }
  } else if (root.kind == Kind::Array && fault && fault->index < layout.spans.size()) {
    return message + at(body, layout.spans[fault->index].value_end);
  }
  return message + at(body, layout.root_end);
}

Refusal unfit(std::string message) {
  return {422, std::string(kUnfit) + message};
}

Status read_u64(const sj::Value& v, std::optional<std::uint64_t>& out) {
  switch (v.kind) {
    case Kind::Null:
      // An explicit null clears the timeout, so the request gets the default wait.
      out.reset();
      return {};
    case Kind::Unsigned:
      out = v.unsigned_;
      return {};
    case Kind::Negative:
      // -5 is an integer out of range and so an invalid value, while "5" or 1.5 falls to the
      // default case as a wrong type.
      return Err(fmt::format("invalid value: integer `{}`, expected u64", v.negative));
    default:
      return Err(sj::invalid_type(v, "u64"));
  }
}

// Wraps a field's reader so that a failure names the field.
sj::Field noting(sj::Field field, std::size_t index, std::optional<Fault>& fault) {
  auto read = std::move(field.read);
  // fault is captured by reference, so it must outlive the returned field; both parse functions
  // keep it as a local declared before their fields.
  field.read = [read = std::move(read), key = field.key, index, &fault](const sj::Value& v) {
    auto status = read(v);
    // Only the first failure is kept, so a later one cannot move the reported position.
    if (!status && !fault) fault = Fault{key, index};
    return status;
  };
  return field;
}

template <class Record>
Result<Record, Refusal> finish(std::string_view body, const Result<sj::Value>& parsed,
                               const Status& read, const std::optional<Fault>& fault,
                               Record record) {
  // Reads *parsed, so callers must already have returned if parsing failed.
  if (!read) return Err(unfit(unfit_message(body, *parsed, read.error(), fault)));
  return record;
}

}  // namespace

std::optional<Refusal> check_json_content_type(std::optional<std::string_view> content_type) {
  const Refusal refused{415, "Expected request with `Content-Type: application/json`"};
  if (!content_type) return refused;
  for (char c : *content_type) {
    auto u = static_cast<unsigned char>(c);
    // Tab passes, but other control characters, DEL and non-ASCII bytes refuse the whole header,
    // even when they stand in a parameter after the semicolon.
    if ((u < 0x20 && c != '\t') || u >= 0x7F) return refused;
  }
  // Drops parameters: application/json; charset=utf-8 is judged as application/json. Without a
  // semicolon, find returns npos and the whole value is kept.
  std::string_view essence = content_type->substr(0, content_type->find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t'))
    essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
    essence.remove_suffix(1);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return refused;
  std::string type = runtime::ascii_lower(essence.substr(0, slash));
  std::string subtype = runtime::ascii_lower(essence.substr(slash + 1));
  if (type != "application") return refused;
  // The size test keeps out a bare +json, which is exactly five characters;
  // application/problem+json passes.
  if (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"))) return std::nullopt;
  return refused;
}

Refusal body_too_long() {
  return {413, std::string(kBuffer) + "length limit exceeded"};
}

Refusal body_unreadable(std::string_view cause) {
  return {400, std::string(kBuffer) + std::string(cause)};
}

Result<ExecuteRequest, Refusal> parse_execute_request(std::string_view body) {
  // The field readers write straight into out and fault, so both must stay in place until
  // read_struct has returned.
  ExecuteRequest out;
  std::optional<Fault> fault;
  sj::Field script = noting(sj::required("script", out.script), 0, fault);
  sj::Field timeout = noting({"timeout_ms",
                              sj::Presence::Defaulted,
                              [&out](const sj::Value& v) { return read_u64(v, out.timeout_ms); },
                              {sj::Keep::Form::Scalar, {}}},
                             1, fault);
  auto parsed = sj::parse(body, sj::record_keep({script, timeout}));
  if (!parsed) return Err(Refusal{400, std::string(kSyntax) + parsed.error()});
  const sj::Shape shape{"struct ExecuteRequest", "struct ExecuteRequest with 2 elements"};
  // The fields go in the order of the indexes given to noting, which is what lets a fault in the
  // array form find its item.
  auto read = sj::read_struct(*parsed, shape, {script, timeout});
  return finish(body, parsed, read, fault, std::move(out));
}

Result<NavigateRequest, Refusal> parse_navigate_request(std::string_view body) {
  NavigateRequest out;
  std::optional<Fault> fault;
  // The only field, hence index 0 in the array form.
  sj::Field url = noting(sj::required("url", out.url), 0, fault);
  auto parsed = sj::parse(body, sj::record_keep({url}));
  if (!parsed) return Err(Refusal{400, std::string(kSyntax) + parsed.error()});
  const sj::Shape shape{"struct NavigateRequest", "struct NavigateRequest with 1 element"};
  auto read = sj::read_struct(*parsed, shape, {url});
  return finish(body, parsed, read, fault, std::move(out));
}

Result<ExecuteRequest, Refusal> read_execute_request(std::optional<std::string_view> content_type,
                                                     std::string_view body) {
  // Checked before the size, so an overlong body of the wrong type gets 415 rather than 413.
  if (auto refused = check_json_content_type(content_type)) return Err(std::move(*refused));
  if (body.size() > kMaxBodyBytes) return Err(body_too_long());
  return parse_execute_request(body);
}

Result<NavigateRequest, Refusal> read_navigate_request(std::optional<std::string_view> content_type,
                                                       std::string_view body) {
  if (auto refused = check_json_content_type(content_type)) return Err(std::move(*refused));
  // The limit is inclusive: a body of exactly kMaxBodyBytes is still parsed.
  if (body.size() > kMaxBodyBytes) return Err(body_too_long());
  return parse_navigate_request(body);
}

}  // namespace desktop::plugins::webdriver
