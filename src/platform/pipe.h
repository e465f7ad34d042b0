// The client side of a local byte-stream pipe that another process serves by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include "runtime/result.h"

namespace desktop::platform {

// One connected stream. A reader thread and a writer thread may use it at once; close() from
// any thread ends a blocked read or write, and the handle closes when the last owner drops it.
class PipeStream {
 public:
  virtual ~PipeStream() = default;
  // Blocks until at least one byte arrives; 0 when the other end has closed.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // Blocks until every byte is written.
  virtual Status write(std::string_view bytes) = 0;
  virtual void close() = 0;
  // The process that serves the other end, as the system reports it.
  virtual Result<std::uint32_t> peer_process_id() const = 0;
};

class PipeConnector {
 public:
  virtual ~PipeConnector() = default;
  // Opens the existing pipe `name` for reading and writing. Never waits: a pipe that does not
  // exist or has no free instance fails at once with the system's description of the error,
  // and the caller retries.
  virtual Result<std::shared_ptr<PipeStream>> connect(std::string_view name) = 0;
  // Where the pipe `name` is reached, for log lines.
  virtual std::string endpoint(std::string_view name) const = 0;
};

}  // namespace desktop::platform
