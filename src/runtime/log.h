// The one logging facade. Every record has a level, a target (the module path, for example
// "desktop_lib::audio::manager::worker") and a message. The filter reads EFFECTIVE_LOG_LEVEL at
// every record, so changing it takes effect at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <fmt/format.h>

namespace desktop::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Process-wide levels; a stored value of 6 or more reads as Info.
extern std::atomic<std::uint8_t> CONFIGURED_LOG_LEVEL;
extern std::atomic<std::uint8_t> EFFECTIVE_LOG_LEVEL;

Level read_level(const std::atomic<std::uint8_t>& byte);
Level effective_level();
std::string_view level_name(Level level);  // "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
Level parse_level(std::string_view text);  // "error"→1 … "trace"→5, anything else Info

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// A destination for records that passed the filter.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void clear_sinks();

// Whether a record of this level from this target would pass the global filter and the
// per-source caps.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace desktop::log
