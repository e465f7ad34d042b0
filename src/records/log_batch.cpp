/*
 * Builds the JSON text of a log upload by appending to strings, without a JSON tree, so the order
 * of the append calls is the key order. A batch nests the metadata object and one object per
 * entry, and every string member passes through append_string for escaping and UTF-8 repair.
 */
#include "records/log_batch.h"

#include <fmt/format.h>

#include <ctime>

#include "runtime/ascii.h"
#include "runtime/json_text.h"
#include "runtime/utf8.h"

namespace desktop::records {
namespace {

// Invalid UTF-8 is replaced first: the service reads the body as UTF-8.
void append_string(std::string& out, std::string_view text) {
  // Scans sequence by sequence and makes a repaired copy only once a bad one turns up (length 0);
  // well-formed text is appended straight from the view.
  for (std::size_t i = 0; i < text.size();) {
    auto n = runtime::utf8::sequence_length(text, i);
    if (n == 0) {
      runtime::append_json_string(out, runtime::utf8::valid(text));
      return;
    }
    i += n;
  }
  runtime::append_json_string(out, text);
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  // Needs a non-empty out, since back() on an empty string is undefined. An opening brace as last
  // character marks the first member, which takes no comma.
  if (out.back() != '{') out.push_back(',');
  append_string(out, key);
  out.push_back(':');
  append_string(out, value);
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // floor keeps the remainder non-negative before 1970: -0.5 s becomes second -1 plus 500,000,000
  // ns, printed as 23:59:59.500.
  auto seconds = floor<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string fraction;
  // 120,000,000 ns gives ".120", 1,500,000 ns gives ".001500" and 1 ns gives ".000000001"; zero
  // leaves the fraction empty.
  if (nanos % 1'000'000 == 0 && nanos != 0)
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0 && nanos != 0)
    fraction = fmt::format(".{:06}", nanos / 1'000);
  else if (nanos != 0)
    fraction = fmt::format(".{:09}", nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string to_json(const LogEntry& entry) {
  std::string out = "{";
  append_member(out, "level", entry.level);
  append_member(out, "target", entry.target);
  append_member(out, "message", entry.message);
  append_member(out, "timestamp", rfc3339_utc(entry.timestamp));
  if (entry.module_path) {
    append_member(out, "module_path", *entry.module_path);
  } else {
    out += R"(,"module_path":null)";
  }
  if (entry.file) append_member(out, "file", *entry.file);
  if (entry.line) out += fmt::format(R"(,"line":{})", *entry.line);
  // Inserted unquoted because it already is JSON text; malformed text here would spoil the whole
  // batch body.
  if (entry.key_values) out += R"(,"key_values":)" + *entry.key_values;
  out.push_back('}');
  return out;
}

std::string to_json(const LogMetadata& metadata) {
  std::string out = "{";
  append_member(out, "app_version", metadata.app_version);
  append_member(out, "os", metadata.os);
  append_member(out, "os_version", metadata.os_version);
  append_member(out, "git_commit", metadata.git_commit);
  append_member(out, "build_date", metadata.build_date);
  out.push_back('}');
  return out;
}

std::string to_json(const LogBatch& batch) {
  std::string out = R"({"metadata":)" + to_json(batch.metadata) + R"(,"logs":[)";
  for (std::size_t i = 0; i < batch.logs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += to_json(batch.logs[i]);
  }
  out += "]}";
  return out;
}

bool wants_trace_debug(const LogBatch& batch) {
  for (const auto& entry : batch.logs) {
    auto level = runtime::ascii_lower(entry.level);
    if (level == "debug" || level == "trace") return true;
  }
  return false;
}

}  // namespace desktop::records
