#include "runtime/log.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"

namespace {
// Counts how often it is formatted, to show that a filtered record is never rendered.
struct Counted {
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
  EXPECT_EQ(parse_level("off"), Level::Info);
  EXPECT_EQ(parse_level("warning"), Level::Info);
}

TEST(SourceCaps, CappedSourceKeepsItsCapEvenWhileTracing) {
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
  for (const auto& c : source_caps()) (c.cap == Level::Error ? at_error : at_info)++;
  EXPECT_EQ(at_error, 8u);
  EXPECT_EQ(at_info, 13u);
}

}  // namespace
}  // namespace desktop::log
