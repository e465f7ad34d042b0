// One cloud log upload: the records of the batch and the build that wrote them, and the compact
// JSON the service receives, keys in their fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop::records {

struct LogEntry {
  std::string level;  // "ERROR", "WARN", "INFO", "DEBUG" or "TRACE"
  std::string target;
  std::string message;  // the facility's rendered line
  std::chrono::system_clock::time_point timestamp;
  std::optional<std::string> module_path;  // written as null when absent
  std::optional<std::string> file;         // left out when absent
  std::optional<std::uint32_t> line;       // left out when absent
  std::optional<std::string> key_values;   // JSON text; left out when absent
};

struct LogMetadata {
  std::string app_version;
  std::string os;
  std::string os_version;
  std::string git_commit;
  std::string build_date;
};

struct LogBatch {
  LogMetadata metadata;
  std::vector<LogEntry> logs;
};

// RFC 3339 in UTC with the shortest of no, 3, 6 or 9 fraction digits that loses nothing.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// Compact JSON; texts escaped as JSON needs (invalid UTF-8 replaced), everything else raw UTF-8.
std::string to_json(const LogEntry& entry);
std::string to_json(const LogMetadata& metadata);
std::string to_json(const LogBatch& batch);

// Whether the upload carries X-Trace-Debug: an entry at debug or trace level, in any case.
bool wants_trace_debug(const LogBatch& batch);

}  // namespace desktop::records
