// The exact JSON of one upload: key order, absent fields, escapes, raw UTF-8, the timestamp's
// fraction, and when the upload asks for trace debugging.
#include "records/log_batch.h"

#include <gtest/gtest.h>

namespace desktop::records {
namespace {

using namespace std::chrono;
using std::nullopt;

// 2026-11-12T03:06:46Z
const system_clock::time_point kSecond{seconds(1794452806)};

// Fixes the target and time and leaves the four optional fields absent, so a case differs only in
// level and message.
LogEntry entry(std::string level, std::string message) {
  return {std::move(level), "desktop_lib::x", std::move(message), kSecond, nullopt, nullopt,
          nullopt,          nullopt};
}

// Absent fields follow two rules: module_path is written as null, while file, line and key_values
// lose their key altogether.
TEST(LogBatch, EntriesKeepTheirKeyOrderAndLeaveOutWhatIsAbsent) {
  struct Case {
    LogEntry entry;
    std::string json;
  };
  // The closing brace is left off so that a case can append its own remaining keys.
  const std::string head =
      R"({"level":"INFO","target":"desktop_lib::x","message":"[m]","timestamp":"2026-11-12T03:06:46Z")";
  // The third case gives the largest 32-bit line number, which must not turn negative, and
  // key_values that already hold JSON text: they go in as an object, not as a quoted string. In
  // messages, control characters are escaped while the emoji and umlaut stay as raw UTF-8.
  const std::vector<Case> cases = {
      {entry("INFO", "[m]"), head + R"(,"module_path":null})"},
      {{"INFO", "desktop_lib::x", "[m]", kSecond, "desktop_lib::x", "src/x.cpp", 42u, nullopt},
       head + R"(,"module_path":"desktop_lib::x","file":"src/x.cpp","line":42})"},
      {{"INFO", "desktop_lib::x", "[m]", kSecond, nullopt, nullopt, 4294967295u, R"({"k":[1]})"},
       head + R"(,"module_path":null,"line":4294967295,"key_values":{"k":[1]}})"},
      {entry("WARN", "a \"quoted\" \\ path\nnext\ttab\x01\x1f end 🛑 ü"),
       R"({"level":"WARN","target":"desktop_lib::x","message":"a \"quoted\" \\ path\nnext\ttab\u0001\u001f end 🛑 ü","timestamp":"2026-11-12T03:06:46Z","module_path":null})"},
      // Bytes that are no UTF-8 would make the body unreadable: replaced.
      {entry("INFO", "bad \xff byte"),
       R"({"level":"INFO","target":"desktop_lib::x","message":"bad � byte","timestamp":"2026-11-12T03:06:46Z","module_path":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.entry), c.json);
}

TEST(LogBatch, MetadataThenLogsCompact) {
  // Two entries are the fewest that show the comma between logs and that they keep their order.
  LogBatch batch{{"0.105.0", "linux", "6.1.0", "d425975e", "2026-11-12 03:06:46 UTC"},
                 {entry("INFO", "one"), entry("DEBUG", "two")}};
  EXPECT_EQ(
      to_json(batch),
      R"({"metadata":{"app_version":"0.105.0","os":"linux","os_version":"6.1.0","git_commit":"d425975e","build_date":"2026-11-12 03:06:46 UTC"},"logs":[)"
      R"({"level":"INFO","target":"desktop_lib::x","message":"one","timestamp":"2026-11-12T03:06:46Z","module_path":null},)"
      R"({"level":"DEBUG","target":"desktop_lib::x","message":"two","timestamp":"2026-11-12T03:06:46Z","module_path":null}]})");
}

// The fraction has zero, three, six or nine digits, whichever is the shortest that holds the
// value. Zeros are dropped only in groups of three, so 123450 microseconds give .123450 and not
// .12345.
TEST(LogBatch, TimestampFractionsAreTheShortestThatLoseNothing) {
  struct Case {
    nanoseconds sub;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), "2026-11-12T03:06:46Z"},
      {milliseconds(500), "2026-11-12T03:06:46.500Z"},
      {milliseconds(1), "2026-11-12T03:06:46.001Z"},
      {microseconds(1), "2026-11-12T03:06:46.000001Z"},
      {microseconds(123450), "2026-11-12T03:06:46.123450Z"},
      {nanoseconds(123456700), "2026-11-12T03:06:46.123456700Z"},
      {nanoseconds(1), "2026-11-12T03:06:46.000000001Z"},
      {nanoseconds(999999999), "2026-11-12T03:06:46.999999999Z"},
  };
  // The cast to the clock's own tick loses nothing only if system_clock counts nanoseconds; with a
  // coarser tick, 1 ns would become 0 and its case would fail.
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(kSecond + duration_cast<system_clock::duration>(c.sub)), c.text);
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

// Levels are matched whole and without regard to case: "tRaCe" counts, but "DEBUGGING" and "TRACE
// " with its space do not. An empty batch asks for nothing.
TEST(LogBatch, TraceDebugOnlyForDebugOrTraceEntries) {
  struct Case {
    std::vector<std::string> levels;
    bool traced;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"INFO", "WARN", "ERROR"}, false},
      {{"DEBUG"}, true},
      {{"INFO", "tRaCe"}, true},
      {{"DEBUGGING", "DBG", "TRACE "}, false},
  };
  for (const auto& c : cases) {
    LogBatch batch;
    for (const auto& level : c.levels) batch.logs.push_back(entry(level, "m"));
    EXPECT_EQ(wants_trace_debug(batch), c.traced) << c.levels.size();
  }
  // One debug entry among 99 others.
  LogBatch mixed;
  for (int i = 0; i < 99; ++i) mixed.logs.push_back(entry("INFO", "m"));
  // Placed last, so a check that stopped at the first entry would miss it.
  mixed.logs.push_back(entry("DEBUG", "m"));
  EXPECT_TRUE(wants_trace_debug(mixed));
}

}  // namespace
}  // namespace desktop::records
