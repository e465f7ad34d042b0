// The cloud log uploader: every record the log facility lets through is queued without waiting,
// gathered into batches of at most 100 and sent through the API client; a flush before exit or
// restart uploads what waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/log.h"
#include "runtime/oneshot.h"
#include "runtime/result.h"
#include "runtime/watch.h"
#include "records/log_batch.h"

namespace desktop::runtime {
class Clock;
}
namespace desktop::services::api_client {
class ApiClient;
}

namespace desktop::services::cloud_logging {

inline constexpr std::size_t LOG_CHANNEL_CAPACITY = 10000;
inline constexpr std::size_t FLUSH_CHANNEL_CAPACITY = 10;
inline constexpr std::size_t BATCH_SIZE = 100;
inline constexpr std::chrono::seconds UPLOAD_INTERVAL{30};
// The uploader's reports of lost records go to the local log only: records of this target never
// reach the upload queue, so a failing upload cannot feed itself a line per failure.
inline constexpr std::string_view LOCAL_REPORT_TARGET =
    "desktop_lib::services::cloud_logging::api_batch_logger::losses";
// At most one report of each kind per this interval; what comes meanwhile is summed into the next.
inline constexpr std::chrono::seconds LOSS_REPORT_INTERVAL{30};
// After a failed upload the uploader pauses, first for this long, doubling with each further
// failure up to the bound; entries wait in the queue meanwhile. A success ends the pause.
inline constexpr std::chrono::seconds UPLOAD_BACKOFF_FIRST{1};
inline constexpr std::chrono::seconds UPLOAD_BACKOFF_MAX{60};

// Records refused because the queue was full, counted by the producers and reported by the
// uploader.
using DroppedCount = std::atomic<std::uint64_t>;

// The shared API client of the uploads; empty until set-up fills it. Held for a whole upload.
struct ApiClientSlot {
  runtime::AsyncMutex mutex;
  std::shared_ptr<api_client::ApiClient> client;
};

struct Handled {};
using FlushRequest = runtime::OneshotSender<Handled>;

class ApiBatchLogger {
 public:
  ApiBatchLogger();

  // Never waits: a full or closed queue drops the entry; the uploader reports how many.
  void log(records::LogEntry entry);

  // Spawns the uploader on `executor`; a second call stops the program.
  void start(std::shared_ptr<ApiClientSlot> slot, records::LogMetadata metadata,
             boost::asio::any_io_executor executor, std::shared_ptr<runtime::Clock> clock);

  // Answers once the uploader has handled the request: "Background task died" when it is gone,
  // "Flush failed" when it dropped the request. Waits for room when 10 requests wait already.
  boost::asio::awaitable<Status> flush();
  // The same from a task on `executor`, answering through `done` (any thread).
  void flush(boost::asio::any_io_executor executor, std::function<void(Status)> done);

 private:
  runtime::Sender<records::LogEntry> log_sender_;
  runtime::Sender<FlushRequest> flush_sender_;
  std::mutex mutex_;
  std::optional<runtime::Receiver<records::LogEntry>> log_receiver_;
  std::optional<runtime::Receiver<FlushRequest>> flush_receiver_;
  bool task_started_ = false;
  // Counts the requests the uploader has taken: a flush that found the queue full waits for it.
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> taken_ =
      std::make_shared<runtime::WatchSender<std::uint64_t>>(0);
  std::shared_ptr<DroppedCount> dropped_ = std::make_shared<DroppedCount>(0);
};

// The cloud target's sink: the facility's line as message, the UTC time at the sink.
class CloudLogDispatch : public log::Sink {
 public:
  explicit CloudLogDispatch(std::shared_ptr<ApiBatchLogger> logger) : logger_(std::move(logger)) {}
  void write(const log::Record& record) override;

 private:
  std::shared_ptr<ApiBatchLogger> logger_;
};

// The uploader task: entries, flush requests and a 30 s tick, none preferred; ends when both
// queues are closed. While it backs off after a failed upload it takes only flush requests, each
// of which makes one attempt with what waits.
boost::asio::awaitable<void> run_log_batcher(runtime::Receiver<records::LogEntry> logs,
                                             runtime::Receiver<FlushRequest> flushes,
                                             std::shared_ptr<ApiClientSlot> slot,
                                             records::LogMetadata metadata,
                                             std::shared_ptr<runtime::Clock> clock,
                                             std::function<void()> on_flush_taken = {},
                                             std::shared_ptr<DroppedCount> dropped = {});

// Sends the buffer as one batch while holding the slot; an empty slot discards it. The buffer
// is empty afterwards in every case. Answers the API client's error when the upload failed.
boost::asio::awaitable<std::optional<std::string>> upload_batch(
    ApiClientSlot& slot, const records::LogMetadata& metadata,
    std::vector<records::LogEntry>& buffer);

}  // namespace desktop::services::cloud_logging
