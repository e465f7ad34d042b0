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

namespace {
constexpr SourceCap SOURCE_CAPS[] = {
    {source::SPAN, Level::Error},
    {source::WEB_VIEW_CLASS, Level::Error},
    {source::WEB_VIEW_PROTOCOL, Level::Error},
    {source::SHELL_APP, Level::Error},
    {source::SHELL_MANAGER, Level::Error},
    {source::SHELL_PLUGIN, Level::Error},
    {source::SHELL_EVENT_PLUGIN, Level::Error},
    {source::LOGGING, Level::Error},
    {source::HTTP_CLIENT_CONNECT, Level::Info},
    {source::HTTP_CLIENT_RETRY, Level::Info},
    {source::TRANSPORT_CONNECT, Level::Info},
    {source::TRANSPORT_POOL, Level::Info},
    {source::TRANSPORT, Level::Info},
    {source::HTTP1, Level::Info},
    {source::HTTP2, Level::Info},
    {source::WEBSOCKET, Level::Info},
    {source::WEBSOCKET_ASYNC, Level::Info},
    {source::TLS, Level::Info},
    {source::WINDOWING, Level::Info},
    {source::SHELL_BRIDGE, Level::Info},
    {source::SHELL_WINDOW, Level::Info},
};
constexpr std::string_view CAPPED_ROOT = "desktop::";

// The target itself or one of its "::" sub-targets.
bool covers(std::string_view module, std::string_view target) {
  if (!target.starts_with(module)) return false;
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

bool at_or_below(Level level, Level limit) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(limit);
}
}  // namespace

std::span<const SourceCap> source_caps() {
  return SOURCE_CAPS;
}

Level source_cap(std::string_view target) {
  // Every capped source lives under one root; our own modules ("desktop_lib::…") skip the scan.
  if (!target.starts_with(CAPPED_ROOT)) return Level::Trace;
  const SourceCap* best = nullptr;
  for (const auto& c : SOURCE_CAPS)
    if (covers(c.target, target) && (!best || c.target.size() > best->target.size())) best = &c;
  return best ? best->cap : Level::Trace;
}

bool enabled(Level level, std::string_view target) {
  return level != Level::Off && at_or_below(level, effective_level()) &&
         at_or_below(level, source_cap(target));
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
