// Collects every log record that passes the filter, so tests can assert on log lines.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"

namespace desktop::fakes {

class LogCapture {
 public:
  struct Entry {
    log::Level level;
    std::string target;
    std::string message;
  };

  // Registers a capturing sink for the lifetime of this object. With a level, also sets
  // EFFECTIVE_LOG_LEVEL to it and puts the old value back at the end.
  LogCapture();
  explicit LogCapture(log::Level level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const;
  std::vector<std::string> messages() const;
  // How many messages contain the text (at the given level, when one is given).
  std::size_t count(std::string_view text, std::optional<log::Level> level = std::nullopt) const;
  bool contains(std::string_view text, std::optional<log::Level> level = std::nullopt) const {
    return count(text, level) > 0;
  }
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::optional<std::uint8_t> saved_level_;
};

}  // namespace desktop::fakes
