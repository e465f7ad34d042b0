/*
 * Gathers log records in a mutex-guarded list that the logger fills through a registered sink,
 * while tests query copies of it. Registration lasts from construction to destruction.
 */
#include "fakes/log_capture.h"

#include <mutex>

namespace desktop::fakes {

class LogCapture::Sink : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    // Owned strings, so an entry does not depend on the record's text after this call.
    entries_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::add_sink(sink_);
}

LogCapture::LogCapture(log::Level level) : LogCapture() {
  saved_level_ = log::EFFECTIVE_LOG_LEVEL.exchange(static_cast<std::uint8_t>(level));
}

LogCapture::~LogCapture() {
  log::remove_sink(sink_);
  // Captures that set a level must end in reverse order, or the last one destroyed puts back
  // another capture's level.
  if (saved_level_) log::EFFECTIVE_LOG_LEVEL.store(*saved_level_);
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
  return sink_->entries();
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  // Moves from a snapshot, so the sink keeps its messages.
  for (auto& e : sink_->entries()) out.push_back(std::move(e.message));
  return out;
}

// A message holding the text twice counts once; an empty text matches every message.
std::size_t LogCapture::count(std::string_view text, std::optional<log::Level> level) const {
  std::size_t n = 0;
  for (const auto& e : sink_->entries())
    if ((!level || e.level == *level) && e.message.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  sink_->clear();
}

}  // namespace desktop::fakes
