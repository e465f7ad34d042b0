// The one logging facade. Every record has a level, a target (the module path, for example
// "desktop_lib::audio::manager::worker") and a message. The filter reads EFFECTIVE_LOG_LEVEL at
// every record, so changing it takes effect at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <fmt/format.h>

#include "runtime/result.h"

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
  // The rendered line, "[2026-01-31][09:05:00][target][INFO] message" (UTC date and time), which
  // the log file and the cloud upload both carry.
  std::string_view line = {};
  std::chrono::system_clock::time_point time = {};
};

// The longest message a record carries; a longer one is cut between characters and marked with
// its whole length. A page, a peer or a server can pass any length to a log call.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4096;

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point time);

// Sources whose records are capped below the global level: the noisy layers underneath our own
// modules. Their code logs under these targets (a target also covers its "::" sub-targets), so
// a DEBUG line of the HTTP connector stays out even while tracing is switched on.
namespace source {
// Held at ERROR.
inline constexpr std::string_view SPAN = "desktop::runtime::span";
inline constexpr std::string_view WEB_VIEW_CLASS = "desktop::platform::web_view::class";
inline constexpr std::string_view WEB_VIEW_PROTOCOL = "desktop::platform::web_view::protocol";
inline constexpr std::string_view SHELL_APP = "desktop::shell::app";
inline constexpr std::string_view SHELL_MANAGER = "desktop::shell::manager";
inline constexpr std::string_view SHELL_PLUGIN = "desktop::shell::plugin";
inline constexpr std::string_view SHELL_EVENT_PLUGIN = "desktop::shell::event_plugin";
inline constexpr std::string_view LOGGING = "desktop::runtime::log";
// Held at INFO.
inline constexpr std::string_view HTTP_CLIENT_CONNECT = "desktop::net::http_client::connect";
inline constexpr std::string_view HTTP_CLIENT_RETRY = "desktop::net::http_client::retry";
inline constexpr std::string_view TRANSPORT_CONNECT = "desktop::net::transport::connect";
inline constexpr std::string_view TRANSPORT_POOL = "desktop::net::transport::pool";
inline constexpr std::string_view TRANSPORT = "desktop::net::transport";
inline constexpr std::string_view HTTP1 = "desktop::net::http1";
inline constexpr std::string_view HTTP2 = "desktop::net::http2";
inline constexpr std::string_view WEBSOCKET = "desktop::net::websocket";
inline constexpr std::string_view WEBSOCKET_ASYNC = "desktop::net::websocket::async";
inline constexpr std::string_view TLS = "desktop::net::tls";
inline constexpr std::string_view WINDOWING = "desktop::platform::windowing";
inline constexpr std::string_view SHELL_BRIDGE = "desktop::shell::bridge";
inline constexpr std::string_view SHELL_WINDOW = "desktop::shell::window";
}  // namespace source

struct SourceCap {
  std::string_view target;
  Level cap;
};
// The fixed table of caps, and the cap that applies to a target (Trace when none does).
std::span<const SourceCap> source_caps();
Level source_cap(std::string_view target);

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
// Flushes every sink; the file sink writes through on WARN and ERROR, the rest on flush.
void flush();

inline constexpr std::string_view LOG_FILE_NAME = "kestrum";
inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 10'000'000;
inline constexpr int LOG_FILE_KEPT = 2;  // earlier files, "kestrum.1" and "kestrum.2"
inline constexpr std::string_view UPLOAD_DISABLED_LINE =
    "📴 Cloud log upload DISABLED by KESTRUM_DISABLE_LOG_UPLOAD=1 - logs stay local";

// Whether the value of KESTRUM_DISABLE_LOG_UPLOAD (null when unset) switches the cloud upload
// off: exactly "1" once surrounding white space is trimmed.
bool upload_disabled(const char* value);

// The platform's log folder for the application: $XDG_STATE_HOME/<identifier>/logs, else
// ~/.local/state/<identifier>/logs.
Result<std::filesystem::path> default_log_directory(std::string_view identifier);

struct LoggingConfig {
  std::filesystem::path directory;     // created when missing
  std::shared_ptr<Sink> cloud_target;  // receives every record that passes the filter
};

// Replaces every sink with the rotating file "kestrum" in the directory and, unless
// KESTRUM_DISABLE_LOG_UPLOAD says otherwise, the cloud target. There is no console sink. The
// filter stays EFFECTIVE_LOG_LEVEL plus the source caps; EFFECTIVE_LOG_LEVEL is also the
// facade's maximum level. A file that cannot be opened is reported; the cloud target is still
// added.
Status configure_logging(const LoggingConfig& config);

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
