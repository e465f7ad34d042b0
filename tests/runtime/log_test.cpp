/*
 * Follows a log record from the level filter and per-source caps through formatting, escaping and
 * cutting to the file and the cloud sink. The level, the sinks and the environment variables are
 * shared by the whole process, so tests must put back what they change. With the configured
 * fixture the order is configure, log, flush, then read the file; the cloud sink's lines can be
 * read without a flush.
 */
#include "runtime/log.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <gtest/gtest.h>

#include "fakes/log_capture.h"

namespace {
// Counts how often it is formatted, to show that a filtered record is never rendered.
struct Counted {
  // A pointer, because the formatter receives the object as const and the count has to outlive the
  // log call.
  int* formats;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace desktop::log {
namespace {

constexpr std::string_view OWN = "desktop_lib::services::event_bus";

TEST(LogFilter, FollowsEffectiveLevelAtOnce) {
  fakes::LogCapture capture(Level::Info);
  // Stored numbers grow with detail: 4 lets debug through, 1 stops warn but not error, and 0 stops
  // errors too. Each store must affect the very next call.
  debug(OWN, "hidden {}", 1);
  info(OWN, "shown {}", 1);
  EFFECTIVE_LOG_LEVEL.store(4);
  debug(OWN, "shown {}", 2);
  EFFECTIVE_LOG_LEVEL.store(1);
  warn(OWN, "hidden {}", 2);
  error(OWN, "shown {}", 3);
  EFFECTIVE_LOG_LEVEL.store(0);
  error(OWN, "hidden {}", 3);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"shown 1", "shown 2", "shown 3"}));
}

TEST(LogFilter, StoredValueAboveFiveReadsAsInfo) {
  fakes::LogCapture capture;
  // 7 lies outside the range of levels and is read as Info, so debug is dropped and info passes.
  // The old value is put back by hand further down.
  std::uint8_t saved = EFFECTIVE_LOG_LEVEL.exchange(7);
  EXPECT_EQ(effective_level(), Level::Info);
  debug(OWN, "debug");
  info(OWN, "info");
  EFFECTIVE_LOG_LEVEL.store(saved);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"info"}));
}

TEST(LogFilter, FilteredRecordIsNotFormatted) {
  fakes::LogCapture capture(Level::Info);
  int formats = 0;
  debug(OWN, "{}", Counted{&formats});
  // This source also has a cap of its own, so neither way of filtering may format the argument.
  debug(source::HTTP_CLIENT_CONNECT, "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  info(OWN, "{}", Counted{&formats});
  EXPECT_EQ(formats, 1);
}

TEST(LogLevels, NamesAndParsing) {
  EXPECT_EQ(level_name(Level::Off), "OFF");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(parse_level("info"), Level::Info);
  EXPECT_EQ(parse_level("TRACE"), Level::Trace);
  EXPECT_EQ(parse_level("warn"), Level::Warn);
  // "off" is not accepted as a level to parse, although level_name() can print OFF. Like the
  // unknown word "warning", it falls back to Info.
  EXPECT_EQ(parse_level("off"), Level::Info);
  EXPECT_EQ(parse_level("warning"), Level::Info);
}

TEST(SourceCaps, CappedSourceKeepsItsCapEvenWhileTracing) {
  // With the global level at Trace, only the caps can hold records back: Info for the connector
  // and Error for the shell source. OWN has no cap, so its trace passes.
  fakes::LogCapture capture(Level::Trace);
  debug(source::HTTP_CLIENT_CONNECT, "connector debug");
  info(source::HTTP_CLIENT_CONNECT, "connector info");
  error(source::HTTP_CLIENT_CONNECT, "connector error");
  info(source::SHELL_APP, "shell info");
  error(source::SHELL_APP, "shell error");
  trace(OWN, "own trace");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"connector info", "connector error",
                                                          "shell error", "own trace"}));
  // The global filter still applies on top of the cap.
  capture.clear();
  // The stricter limit wins. The connector's cap would allow info, but the global level now lets
  // only errors through.
  EFFECTIVE_LOG_LEVEL.store(1);
  info(source::HTTP_CLIENT_CONNECT, "connector info");
  error(source::HTTP_CLIENT_CONNECT, "connector error");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"connector error"}));
}

TEST(SourceCaps, CoverSubTargetsOnly) {
  struct Case {
    std::string_view target;
    Level cap;
  };
  // A cap covers its target and whatever follows it after "::", not names that merely begin with
  // the same letters. So connect::dns inherits Info, while connector and windows stay uncapped,
  // which reads as Trace.
  const Case cases[] = {
      {"desktop::net::http_client::connect", Level::Info},
      {"desktop::net::http_client::connect::dns", Level::Info},
      {"desktop::net::http_client::connector", Level::Trace},
      {"desktop::net::http_client", Level::Trace},
      {"desktop::net::websocket::async", Level::Info},
      {"desktop::shell::window", Level::Info},
      {"desktop::shell::windows", Level::Trace},
      {"desktop::runtime::log", Level::Error},
      {"desktop::shell::event_plugin::x", Level::Error},
      {"desktop_lib::shell::app", Level::Trace},
      {"desktop_lib", Level::Trace},
  };
  for (const auto& c : cases) EXPECT_EQ(source_cap(c.target), c.cap) << c.target;
  std::size_t at_error = 0, at_info = 0;
  // Any cap other than Error is counted as Info. The fixed totals make an added or removed cap
  // fail here until the numbers are updated.
  for (const auto& c : source_caps()) (c.cap == Level::Error ? at_error : at_info)++;
  EXPECT_EQ(at_error, 8u);
  EXPECT_EQ(at_info, 13u);
}

TEST(LogLine, BracketedUtcDateTimeTargetAndLevel) {
  using namespace std::chrono;
  // 2026-03-04 05:06:07.890 UTC
  auto t = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7) + milliseconds(890);
  // Fractions of a second are cut off, not rounded: 7.890 s is written as 07.
  EXPECT_EQ(format_line(Level::Warn, "desktop_lib::audio::capture_controller", "⚠️ late", t),
            "[2026-03-04][05:06:07][desktop_lib::audio::capture_controller][WARN] ⚠️ late");
  // An empty message still leaves the space after the level.
  EXPECT_EQ(format_line(Level::Trace, "t", "", sys_days(year(1999) / 12 / 31)),
            "[1999-12-31][00:00:00][t][TRACE] ");
}

// Gives each test an empty folder, Info as the level, an unset upload variable and a cloud sink
// that only collects lines. Everything process-wide is reset afterwards.
class ConfiguredLogging : public ::testing::Test {
 protected:
  // Records what the cloud target is handed.
  struct CloudTarget : Sink {
    std::vector<std::string> lines;
    // Builds its own string, so the line can be read after write() has returned.
    void write(const Record& r) override { lines.emplace_back(r.line); }
  };

  void SetUp() override {
    char tmpl[] = "/tmp/log_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_level_ = EFFECTIVE_LOG_LEVEL.exchange(3);
    // A value inherited from the developer's shell would switch the cloud sink off and make the
    // upload checks fail.
    unsetenv("KESTRUM_DISABLE_LOG_UPLOAD");
  }
  void TearDown() override {
    // Sinks go first, since one of them writes into the folder that is removed below.
    clear_sinks();
    unsetenv("KESTRUM_DISABLE_LOG_UPLOAD");
    EFFECTIVE_LOG_LEVEL.store(saved_level_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path file(std::string_view name = LOG_FILE_NAME) const {
    return dir_ / "logs" / name;
  }
  std::string read(const std::filesystem::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Configures with the variable set as given (nullptr: unset); returns what went to stderr.
  std::string configure(const char* disable_upload) {
    if (disable_upload) setenv("KESTRUM_DISABLE_LOG_UPLOAD", disable_upload, 1);
    ::testing::internal::CaptureStderr();
    // Only this call runs under the capture, so the returned text holds nothing that later log
    // calls print.
    auto status = configure_logging({dir_ / "logs", cloud_});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(status.ok()) << status.error();
    return err;
  }

  std::filesystem::path dir_;
  std::uint8_t saved_level_ = 3;
  std::shared_ptr<CloudTarget> cloud_ = std::make_shared<CloudTarget>();
};

TEST_F(ConfiguredLogging, FileAndCloudCarryTheSameLines) {
  EXPECT_EQ(configure(nullptr), "");
  info("desktop_lib", "✅ EventBus initialized");
  debug("desktop_lib", "filtered");
  // The file is read back through a separate stream, so pending lines have to be written out
  // first.
  flush();
  // The time of logging is unknown, so only the shape of date and time is matched.
  std::regex layout(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[desktop_lib\]\[INFO\] ✅ EventBus initialized)");
  ASSERT_EQ(cloud_->lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(cloud_->lines[0], layout)) << cloud_->lines[0];
  EXPECT_EQ(read(file()), cloud_->lines[0] + "\n");
}

TEST_F(ConfiguredLogging, ControlCharactersCannotForgeALine) {
  configure(nullptr);
  // The argument contains a line break followed by text shaped like a real line header. Written
  // raw, it would look like a second record.
  info("desktop_lib", "device \"{}\"", "Mic\n[2026-01-01][00:00:00][desktop_lib][ERROR] forged");
  info("desktop_lib", "{}", "tab\tcr\resc\x1b del\x7f nel\xc2\x85 é ok");
  // U+2028 and U+2029 break lines in some viewers and are escaped; their neighbour U+2027 must
  // pass unchanged, as must the é above.
  info("desktop_lib", "{}", "ls\u2028ps\u2029 \u2027 ok");
  flush();
  auto text = read(file());
  // Three records, three line breaks: none came from a message.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find("[INFO] device \"Mic\\n[2026-01-01][00:00:00][desktop_lib][ERROR] forged\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tab\\tcr\\resc\\x1b del\\x7f nel\\u0085 é ok"), std::string::npos) << text;
  EXPECT_NE(text.find("ls\\u2028ps\\u2029 \u2027 ok"), std::string::npos) << text;
  // The cloud record carries the same escaped line.
  ASSERT_EQ(cloud_->lines.size(), 3u);
  EXPECT_EQ(text, cloud_->lines[0] + "\n" + cloud_->lines[1] + "\n" + cloud_->lines[2] + "\n");
}

// A record's message is cut at MAX_MESSAGE_BYTES between characters, escapes counted as
// written, and says how long it was; shorter ones pass whole.
TEST_F(ConfiguredLogging, OneRecordIsBoundedAndCutBetweenCharacters) {
  struct Case {
    std::string message;
    std::string kept;  // what the record keeps before the mark; the whole message if not cut
  };
  // One byte short of the bound. The é and the escaped line break need two bytes each and would
  // end one byte past it, and the escape for U+2028 needs six, so each is left out whole.
  const std::string fill(MAX_MESSAGE_BYTES - 1, 'a');
  const std::vector<Case> cases = {
      {std::string(MAX_MESSAGE_BYTES, 'b'), std::string(MAX_MESSAGE_BYTES, 'b')},
      {std::string(100'000, 'c'), std::string(MAX_MESSAGE_BYTES, 'c')},
      // A two-byte character that would end past the bound is left out whole.
      {fill + "é" + std::string(10, 'x'), fill},
      // So is an escape: "\n" takes two bytes of the bound.
      {fill + "\n" + std::string(10, 'x'), fill},
      {fill + "\u2028", fill},
  };
  configure(nullptr);
  for (const auto& c : cases) info("desktop_lib", "{}", c.message);
  flush();
  ASSERT_EQ(cloud_->lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& line = cloud_->lines[i];
    // 7 is the length of "[INFO] ", so the message starts right after it.
    auto start = line.find("[INFO] ") + 7;
    auto message = line.substr(start);
    // The mark reports the size before escaping. In the line break case that is the fill, one byte
    // for the break and ten more.
    bool cut = cases[i].message.size() > cases[i].kept.size();
    EXPECT_EQ(message,
              cut ? cases[i].kept + fmt::format("… [cut: {} bytes in all]", cases[i].message.size())
                  : cases[i].kept)
        << "case " << i;
    // The allowance covers the mark: for 100000 bytes it takes 30, counting three for the
    // ellipsis.
    EXPECT_LE(message.size(), MAX_MESSAGE_BYTES + 40) << "case " << i;
  }
}

TEST_F(ConfiguredLogging, UploadSwitchedOffOnlyByATrimmedOne) {
  struct Case {
    const char* value;
    bool disabled;
  };
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, but not a stray 0x80 byte. That byte
  // and its "1" are separate literals because a hex escape would otherwise swallow the digit.
  const Case cases[] = {
      {nullptr, false},
      {"1", true},
      {" 1 ", true},
      {"\t1\n", true},
      {"\u00a01\u3000", true},
      {"", false},
      {"true", false},
      {"yes", false},
      {"11", false},
      {"1 1", false},
      {"0", false},
      {"\x80"
       "1",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload_disabled(c.value), c.disabled) << (c.value ? c.value : "(unset)");
  }
  // The variable as the process sees it, and the exact line on stderr.
  EXPECT_EQ(configure(" 1 "), std::string(UPLOAD_DISABLED_LINE) + "\n");
  info("desktop_lib", "local only");
  EXPECT_TRUE(cloud_->lines.empty());
  flush();
  EXPECT_NE(read(file()).find("local only"), std::string::npos);

  // Configuring again replaces the earlier setup: "11" does not disable the upload, and one line
  // in the cloud sink shows that it was attached once.
  EXPECT_EQ(configure("11"), "");
  info("desktop_lib", "uploaded");
  EXPECT_EQ(cloud_->lines.size(), 1u);
}

TEST_F(ConfiguredLogging, FileRotatesAtTenMillionBytes) {
  configure(nullptr);
  // Fill the file to exactly the limit with records of 4000 bytes: no rotation yet.
  const std::string_view target = "desktop_lib";
  // Everything in a stored line except the message: the header plus the line break. The default
  // time works because the date and time fields have a fixed width.
  const std::size_t overhead = format_line(Level::Info, target, "", {}).size() + 1;
  const std::size_t record = 4000;
  // Whole records must add up to the limit exactly, or the test would miss the boundary. Ten
  // million bytes, for instance, are 2500 records.
  static_assert(LOG_FILE_MAX_BYTES % record == 0);
  for (std::size_t i = 0; i < LOG_FILE_MAX_BYTES / record; ++i)
    info(target, "{}", std::string(record - overhead, 'a' + i % 2));
  flush();
  EXPECT_EQ(std::filesystem::file_size(file()), LOG_FILE_MAX_BYTES);
  EXPECT_FALSE(std::filesystem::exists(file("kestrum.1")));
  // One more byte would pass it: the full file moves aside and the line starts a new one.
  info(target, "next");
  flush();
  EXPECT_EQ(std::filesystem::file_size(file("kestrum.1")), LOG_FILE_MAX_BYTES);
  // The new file holds only the line that did not fit, whose message "next" is 4 bytes long.
  EXPECT_EQ(std::filesystem::file_size(file()), overhead + 4);
}

TEST_F(ConfiguredLogging, UnwritableFolderIsReportedAndCloudStillAdded) {
  // A regular file in the path makes creating the folder fail even for root, which removing
  // permissions would not.
  std::ofstream(dir_ / "blocker") << "x";
  auto status = configure_logging({dir_ / "blocker" / "logs", cloud_});
  EXPECT_FALSE(status.ok());
  info("desktop_lib", "still uploaded");
  EXPECT_EQ(cloud_->lines.size(), 1u);
}

TEST(LogDirectory, FollowsXdgStateHome) {
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  // Copied before setenv(), which may invalidate the pointer. From here on the pointer only tells
  // whether the variable was set, so that an unset one is unset again at the end.
  std::string saved = saved_state ? saved_state : "";
  setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  EXPECT_EQ(default_log_directory("com.example.app").value(),
            std::filesystem::path("/var/tmp/state/com.example.app/logs"));
  setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(default_log_directory("id").value(),
            std::filesystem::path(std::getenv("HOME")) / ".local/state/id/logs");
  if (saved_state)
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace desktop::log
