#include "runtime/log.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace desktop::log {

std::atomic<std::uint8_t> CONFIGURED_LOG_LEVEL{3};
std::atomic<std::uint8_t> EFFECTIVE_LOG_LEVEL{3};

namespace {
std::mutex g_sinks_mutex;
std::vector<std::shared_ptr<Sink>> g_sinks;
}  // namespace

Level read_level(const std::atomic<std::uint8_t>& byte) {
  auto v = byte.load(std::memory_order_relaxed);
  return v >= 6 ? Level::Info : static_cast<Level>(v);
}

Level effective_level() {
  return read_level(EFFECTIVE_LOG_LEVEL);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

Level parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return Level::Info;
}

void add_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sinks_mutex);
  g_sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(g_sinks_mutex);
  g_sinks.erase(std::remove(g_sinks.begin(), g_sinks.end(), sink), g_sinks.end());
}

void clear_sinks() {
  std::lock_guard lock(g_sinks_mutex);
  g_sinks.clear();
}

bool enabled(Level level, std::string_view /*target*/) {
  return level != Level::Off &&
         static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(effective_level());
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lock(g_sinks_mutex);
    sinks = g_sinks;
  }
  Record record{level, target, message};
  for (auto& s : sinks) s->write(record);
}

}  // namespace desktop::log
