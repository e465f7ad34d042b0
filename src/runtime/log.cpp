#include "runtime/log.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/ascii.h"
#include "runtime/utf8.h"

namespace desktop::log {

std::atomic<std::uint8_t> CONFIGURED_LOG_LEVEL{3};
std::atomic<std::uint8_t> EFFECTIVE_LOG_LEVEL{3};

namespace {
using SinkList = std::vector<std::shared_ptr<Sink>>;
std::mutex g_sinks_mutex;
// Replaced whole on every change, so a record only copies one pointer under the lock.
std::shared_ptr<const SinkList> g_sinks = std::make_shared<SinkList>();

std::shared_ptr<const SinkList> sinks_snapshot() {
  std::lock_guard lock(g_sinks_mutex);
  return g_sinks;
}

template <class F>
void change_sinks(F&& change) {
  std::lock_guard lock(g_sinks_mutex);
  auto next = std::make_shared<SinkList>(*g_sinks);
  change(*next);
  g_sinks = std::move(next);
}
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
  auto lower = runtime::ascii_lower(text);
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return Level::Info;
}

void add_sink(std::shared_ptr<Sink> sink) {
  change_sinks([&](SinkList& list) { list.push_back(std::move(sink)); });
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  change_sinks([&](SinkList& list) { std::erase(list, sink); });
}

void clear_sinks() {
  change_sinks([](SinkList& list) { list.clear(); });
}

void flush() {
  for (const auto& s : *sinks_snapshot()) s->flush();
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

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point time) {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                     level_name(level), message);
}

namespace {
bool is_c1_control(std::string_view s, std::size_t i) {
  return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// U+2028 and U+2029: many viewers break the line there.
bool is_line_separator(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
          static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

bool needs_rewrite(std::string_view s) {
  if (s.size() > MAX_MESSAGE_BYTES) return true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || is_c1_control(s, i) || is_line_separator(s, i)) return true;
  }
  return false;
}

// The message as every sink receives it: control characters (C0, DEL, C1) and the line
// separators written as escapes ("\n", "\x1b", "\u0085", "\u2028"), so one record stays one
// line, and at most MAX_MESSAGE_BYTES of it, cut between characters and marked.
std::string rewrite_message(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), MAX_MESSAGE_BYTES) + 8);
  std::size_t i = 0;
  while (i < message.size()) {
    auto c = static_cast<unsigned char>(message[i]);
    std::string_view piece;
    std::string escape;
    std::size_t taken = 1;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      piece = escape = fmt::format("\\x{:02x}", c);
    } else if (is_c1_control(message, i)) {
      piece = escape = fmt::format("\\u{:04x}", static_cast<unsigned char>(message[i + 1]));
      taken = 2;
    } else if (is_line_separator(message, i)) {
      piece = static_cast<unsigned char>(message[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      taken = 3;
    } else {
      // A whole character, or a malformed byte alone.
      taken = std::max<std::size_t>(runtime::utf8::sequence_length(message, i), 1);
      piece = message.substr(i, taken);
    }
    if (out.size() + piece.size() > MAX_MESSAGE_BYTES) break;
    out += piece;
    i += taken;
  }
  if (i < message.size()) out += fmt::format("… [cut: {} bytes in all]", message.size());
  return out;
}
}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  auto sinks = sinks_snapshot();
  if (sinks->empty()) return;
  auto now = std::chrono::system_clock::now();
  // A line break in a message (a server's text, a device name) must not start a forged record.
  std::string rewritten;
  if (needs_rewrite(message)) message = rewritten = rewrite_message(message);
  std::string line = format_line(level, target, message, now);
  Record record{level, target, message, line, now};
  for (const auto& s : *sinks) {
    try {
      s->write(record);
    } catch (...) {
      // A failing destination must not fail the caller.
    }
  }
}

namespace {

// The log file and its earlier copies, "kestrum.1" and "kestrum.2". It rotates before a line
// would take the file past the limit, so no file exceeds LOG_FILE_MAX_BYTES. Opened
// close-on-exec: the web view's processes and the installer must not hold it.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes, int kept)
      : path_(std::move(path)), max_bytes_(max_bytes), kept_(kept) {
    open(O_APPEND);
    if (fd_ < 0)
      throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uintmax_t>(st.st_size);
  }
  ~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // One line and its line break.
  void write(std::string_view line) {
    std::uintmax_t grown = size_ + line.size() + 1;
    if (grown > max_bytes_ && size_ > 0) {
      rotate();
      grown = line.size() + 1;
    }
    if (fd_ < 0) return;
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line).push_back('\n');
    std::string_view rest = buffer;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full or vanished disk: later lines may still get through
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    size_ = grown;
  }

 private:
  void open(int mode) { fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644); }

  std::filesystem::path numbered(int n) const {
    return n == 0 ? path_ : std::filesystem::path(path_.string() + "." + std::to_string(n));
  }

  void rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    for (int n = kept_; n > 0; --n) {
      auto from = numbered(n - 1);
      if (!std::filesystem::exists(from, ec)) continue;
      std::filesystem::rename(from, numbered(n), ec);
    }
    open(O_TRUNC);
    size_ = 0;
  }

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int kept_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

// The log file. Callers only queue the rendered line; a writer thread of its own does the file
// work and writes each batch through at once, so no caller (the audio thread included) touches
// the disk and a killed process leaves everything but the last moment in the file.
class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<RotatingFile> file) : file_(std::move(file)) {
    writer_ = std::thread([this] { run(); });
  }

  ~FileSink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }

  void write(const Record& record) override {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= FILE_QUEUE_CAPACITY) {
      ++dropped_;
      return;
    }
    bool was_empty = queue_.empty();
    queue_.emplace_back(record.line);
    lock.unlock();
    if (was_empty) wake_.notify_one();
  }

  // Returns once everything queued before the call is in the file, or after a generous bound
  // when the disk does not answer.
  void flush() override {
    std::unique_lock lock(mutex_);
    std::uint64_t wanted = queued_total();
    wake_.notify_one();
    done_.wait_for(lock, std::chrono::seconds(5), [&] { return written_ >= wanted; });
  }

 private:
  std::uint64_t queued_total() const { return written_ + in_flight_ + queue_.size() + dropped_; }

  void run() {
    std::vector<std::string> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || dropped_ > 0; });
      if (queue_.empty() && dropped_ == 0 && stopping_) return;
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      std::uint64_t dropped = std::exchange(dropped_, 0);
      in_flight_ = batch.size() + dropped;
      lock.unlock();
      if (dropped > 0)
        batch.push_back(
            fmt::format("⚠️ {} log records dropped: the log writer fell behind", dropped));
      write_out(batch);
      batch.clear();
      lock.lock();
      written_ += std::exchange(in_flight_, 0);
      done_.notify_all();
    }
  }

  void write_out(const std::vector<std::string>& lines) {
    for (const auto& line : lines) file_->write(line);
  }

  static constexpr std::size_t FILE_QUEUE_CAPACITY = 10'000;

  std::unique_ptr<RotatingFile> file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t written_ = 0;  // records written or counted as dropped
  bool stopping_ = false;
  std::thread writer_;
};

Result<std::shared_ptr<Sink>> open_file_sink(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec)
    return Err(
        fmt::format("Failed to create log directory {}: {}", directory.string(), ec.message()));
  try {
    auto file = std::make_unique<RotatingFile>(directory / LOG_FILE_NAME, LOG_FILE_MAX_BYTES,
                                               LOG_FILE_KEPT);
    return std::shared_ptr<Sink>(std::make_shared<FileSink>(std::move(file)));
  } catch (const std::exception& e) {
    return Err(fmt::format("Failed to open log file: {}", e.what()));
  }
}

}  // namespace

bool upload_disabled(const char* value) {
  return value != nullptr && runtime::utf8::trim_white_space(value) == "1";
}

Result<std::filesystem::path> default_log_directory(std::string_view identifier) {
  std::filesystem::path base;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state && std::filesystem::path(state).is_absolute()) {
    base = state;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return Err(std::string("Neither XDG_STATE_HOME nor HOME is set"));
  }
  return base / std::string(identifier) / "logs";
}

Status configure_logging(const LoggingConfig& config) {
  clear_sinks();
  auto file = open_file_sink(config.directory);
  if (file) add_sink(*file);
  if (upload_disabled(std::getenv("KESTRUM_DISABLE_LOG_UPLOAD"))) {
    fmt::print(stderr, "{}\n", UPLOAD_DISABLED_LINE);
    std::fflush(stderr);
  } else if (config.cloud_target) {
    add_sink(config.cloud_target);
  }
  if (!file) return Err(std::move(file).error());
  return {};
}

}  // namespace desktop::log
