#include "services/cloud_logging/api_batch_logger.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <variant>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/clock.h"
#include "runtime/interval.h"
#include "runtime/task_strand.h"
#include "runtime/utf8.h"
#include "services/api_client/api_client.h"

// g++ 12 takes Asio's frame allocator for operator new and its release for a mismatched free
// once it inlines the batcher's frame clean-up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using desktop::records::LogBatch;
using desktop::records::LogEntry;
using desktop::records::LogMetadata;

namespace desktop::services::cloud_logging {
namespace {

constexpr std::string_view kTarget = "desktop_lib::services::cloud_logging::api_batch_logger";

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  log::flush();
  std::abort();
}

// The start of an error text for a log line: a status error quotes the whole answer body.
std::string cut(std::string text) {
  constexpr std::size_t kKept = 300;
  if (text.size() <= kKept) return text;
  text.resize(runtime::utf8::cut(text, kKept).size());
  return text + "...";
}

// What the queue's bound and the failed uploads lose, written to the local log at most once per
// interval for each kind; what comes in between is summed into the next line.
class LossReport {
 public:
  LossReport(runtime::Clock& clock, std::shared_ptr<DroppedCount> dropped)
      : clock_(clock), dropped_(std::move(dropped)) {}

  void failed(std::size_t records, std::string error) {
    ++failed_batches_;
    failed_records_ += records;
    last_error_ = std::move(error);
  }

  // Writes the lines that are due; with `all`, whatever is counted.
  void report(bool all = false) {
    if (dropped_ && dropped_->load(std::memory_order_relaxed) > 0 && due(last_drop_line_, all)) {
      log::warn(LOCAL_REPORT_TARGET,
                "Cloud log queue full: {} records dropped since the last report",
                dropped_->exchange(0, std::memory_order_relaxed));
    }
    if (failed_batches_ > 0 && due(last_failure_line_, all)) {
      log::warn(LOCAL_REPORT_TARGET,
                "Cloud log upload failed: {} records lost in {} batches since the last report; "
                "the last error: {}",
                failed_records_, failed_batches_, cut(std::move(last_error_)));
      failed_batches_ = failed_records_ = 0;
      last_error_.clear();
    }
  }

 private:
  bool due(std::optional<runtime::Clock::time_point>& last, bool all) {
    auto now = clock_.now();
    if (!all && last && now - *last < LOSS_REPORT_INTERVAL) return false;
    last = now;
    return true;
  }

  runtime::Clock& clock_;
  std::shared_ptr<DroppedCount> dropped_;
  std::uint64_t failed_batches_ = 0;
  std::uint64_t failed_records_ = 0;
  std::string last_error_;
  std::optional<runtime::Clock::time_point> last_drop_line_;
  std::optional<runtime::Clock::time_point> last_failure_line_;
};

// The pause after failed uploads: an endpoint that keeps failing is asked about once per bound,
// not once per batch, and one that answers again gets the usual pace at once.
class Backoff {
 public:
  explicit Backoff(runtime::Clock& clock) : clock_(clock) {}

  void failed() {
    until_ = clock_.now() + next_;
    next_ = std::min<runtime::Clock::duration>(next_ * 2, UPLOAD_BACKOFF_MAX);
  }
  void succeeded() {
    until_.reset();
    next_ = UPLOAD_BACKOFF_FIRST;
  }
  bool pausing() const { return until_ && clock_.now() < *until_; }
  runtime::Clock::time_point until() const { return *until_; }

 private:
  runtime::Clock& clock_;
  runtime::Clock::duration next_ = UPLOAD_BACKOFF_FIRST;
  std::optional<runtime::Clock::time_point> until_;
};

// One upload of the buffer, its failure counted and paced.
boost::asio::awaitable<void> upload_counted(ApiClientSlot& slot, const LogMetadata& metadata,
                                            std::vector<LogEntry>& buffer, LossReport& losses,
                                            Backoff& backoff) {
  const auto records = buffer.size();
  if (records == 0) co_return;
  auto upload = upload_batch(slot, metadata, buffer);
  auto failure = co_await std::move(upload);
  if (failure) {
    losses.failed(records, std::move(*failure));
    backoff.failed();
  } else {
    backoff.succeeded();
  }
  losses.report();
}

// The entries that already wait, in batches of at most 100, without waiting for more: a flush
// then covers the lines logged just before it (the exit's own among them). Bounded by what the
// queue can hold, so steady logging during the uploads cannot keep the flush from its answer.
// A failed batch ends it: the rest wait in the queue for the end of the pause.
boost::asio::awaitable<void> drain_waiting(runtime::Receiver<LogEntry>& logs, ApiClientSlot& slot,
                                           const LogMetadata& metadata,
                                           std::vector<LogEntry>& buffer, LossReport& losses,
                                           Backoff& backoff) {
  for (std::size_t taken = 0; taken < LOG_CHANNEL_CAPACITY; ++taken) {
    auto entry = logs.try_recv();
    if (!entry) break;
    buffer.push_back(std::move(*entry));
    if (buffer.size() >= BATCH_SIZE) {
      auto upload = upload_counted(slot, metadata, buffer, losses, backoff);
      co_await std::move(upload);
      if (backoff.pausing()) break;
    }
  }
}

}  // namespace

ApiBatchLogger::ApiBatchLogger() {
  auto [log_tx, log_rx] = runtime::channel<LogEntry>(LOG_CHANNEL_CAPACITY);
  auto [flush_tx, flush_rx] = runtime::channel<FlushRequest>(FLUSH_CHANNEL_CAPACITY);
  log_sender_ = std::move(log_tx);
  flush_sender_ = std::move(flush_tx);
  log_receiver_.emplace(std::move(log_rx));
  flush_receiver_.emplace(std::move(flush_rx));
}

void ApiBatchLogger::log(LogEntry entry) {
  if (!log_sender_.try_send(std::move(entry))) dropped_->fetch_add(1, std::memory_order_relaxed);
}

void ApiBatchLogger::start(std::shared_ptr<ApiClientSlot> slot, LogMetadata metadata,
                           boost::asio::any_io_executor executor,
                           std::shared_ptr<runtime::Clock> clock) {
  std::optional<runtime::Receiver<LogEntry>> logs;
  std::optional<runtime::Receiver<FlushRequest>> flushes;
  {
    std::lock_guard lock(mutex_);
    if (!log_receiver_ || !flush_receiver_ || task_started_)
      fatal("start() can only be called once");
    logs = std::exchange(log_receiver_, std::nullopt);
    flushes = std::exchange(flush_receiver_, std::nullopt);
    task_started_ = true;
  }
  // On a strand: the select over the queues and the tick must never run its branches at once.
  boost::asio::co_spawn(
      runtime::make_task_strand(executor),
      run_log_batcher(
          std::move(*logs), std::move(*flushes), std::move(slot), std::move(metadata),
          std::move(clock), [taken = taken_] { taken->send(taken->get() + 1); }, dropped_),
      [](std::exception_ptr failure) {
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          log::error(kTarget, "Log batcher failed: {}", e.what());
        } catch (...) {
          log::error(kTarget, "Log batcher failed");
        }
      });
}

boost::asio::awaitable<Status> ApiBatchLogger::flush() {
  auto [reply_tx, reply_rx] = runtime::oneshot<Handled>();
  // Subscribed before the first try, so a place freed in between is not missed.
  auto room = taken_->subscribe();
  std::optional<FlushRequest> request(std::move(reply_tx));
  for (;;) {
    auto sent = flush_sender_.try_send(std::move(*request));
    if (sent) break;
    if (sent.error() == runtime::SendError::closed)
      co_return Err(std::string("Background task died"));
    // Full: try_send has used up the request; a fresh one goes with the next try.
    auto [tx, rx] = runtime::oneshot<Handled>();
    request.emplace(std::move(tx));
    reply_rx = std::move(rx);
    auto waiting = room.changed();
    if (!co_await std::move(waiting)) co_return Err(std::string("Background task died"));
  }
  auto receiving = reply_rx.recv();
  auto reply = co_await std::move(receiving);
  if (!reply) co_return Err(std::string("Flush failed"));
  co_return Status{};
}

void ApiBatchLogger::flush(boost::asio::any_io_executor executor,
                           std::function<void(Status)> done) {
  boost::asio::co_spawn(
      executor,
      [this, done = std::move(done)]() -> boost::asio::awaitable<void> {
        auto flushing = flush();
        auto status = co_await std::move(flushing);
        done(std::move(status));
      },
      boost::asio::detached);
}

void CloudLogDispatch::write(const log::Record& record) {
  if (record.target == LOCAL_REPORT_TARGET) return;
  LogEntry entry;
  entry.level = std::string(log::level_name(record.level));
  entry.target = std::string(record.target);
  entry.message = std::string(record.line.empty() ? record.message : record.line);
  entry.timestamp = std::chrono::system_clock::now();
  logger_->log(std::move(entry));
}

boost::asio::awaitable<std::optional<std::string>> upload_batch(ApiClientSlot& slot,
                                                                const LogMetadata& metadata,
                                                                std::vector<LogEntry>& buffer) {
  if (buffer.empty()) co_return std::nullopt;
  auto locking = slot.mutex.lock();
  auto guard = co_await std::move(locking);
  if (!slot.client) {
    buffer.clear();
    co_return std::nullopt;
  }
  LogBatch batch{metadata, std::move(buffer)};
  buffer.clear();
  auto sending = slot.client->send_logs(std::move(batch));
  auto sent = co_await std::move(sending);
  if (sent) co_return std::nullopt;
  co_return std::move(sent.error().message);
}

boost::asio::awaitable<void> run_log_batcher(runtime::Receiver<LogEntry> logs,
                                             runtime::Receiver<FlushRequest> flushes,
                                             std::shared_ptr<ApiClientSlot> slot,
                                             LogMetadata metadata,
                                             std::shared_ptr<runtime::Clock> clock,
                                             std::function<void()> on_flush_taken,
                                             std::shared_ptr<DroppedCount> dropped) {
  using namespace boost::asio::experimental::awaitable_operators;
  // However the task ends (a failure escaping an upload too), the requests it still holds or
  // that wait for it are dropped unanswered, and a flush waiting for room looks again and finds
  // the queue closed: no flush waits for an uploader that is gone.
  struct Farewell {
    runtime::Receiver<FlushRequest>& flushes;
    const std::function<void()>& on_flush_taken;
    ~Farewell() {
      flushes.close();
      while (flushes.try_recv()) {
      }
      if (on_flush_taken) on_flush_taken();
    }
  } farewell{flushes, on_flush_taken};
  std::vector<LogEntry> buffer;
  runtime::Interval interval(*clock, UPLOAD_INTERVAL);
  bool logs_open = true, flushes_open = true;
  std::minstd_rand random(std::random_device{}());
  LossReport losses(*clock, std::move(dropped));
  Backoff backoff(*clock);

  // An absent entry or request means its channel reported closed.
  auto on_entry = [&](std::optional<LogEntry> entry) -> boost::asio::awaitable<void> {
    if (!entry) {
      logs_open = false;
      co_return;
    }
    buffer.push_back(std::move(*entry));
    if (buffer.size() >= BATCH_SIZE) {
      auto upload = upload_counted(*slot, metadata, buffer, losses, backoff);
      co_await std::move(upload);
    }
  };
  auto on_flush = [&](std::optional<FlushRequest> request) -> boost::asio::awaitable<void> {
    if (!request) {
      flushes_open = false;
      co_return;
    }
    if (on_flush_taken) on_flush_taken();
    auto draining = drain_waiting(logs, *slot, metadata, buffer, losses, backoff);
    co_await std::move(draining);
    auto upload = upload_counted(*slot, metadata, buffer, losses, backoff);
    co_await std::move(upload);
    (void)request->send(Handled{});  // nobody may wait any more
  };
  auto on_tick = [&]() -> boost::asio::awaitable<void> {
    auto upload = upload_counted(*slot, metadata, buffer, losses, backoff);
    co_await std::move(upload);
  };

  while (logs_open || flushes_open) {
    if (backoff.pausing()) {
      // Entries and ticks wait; a flush still gets its one attempt.
      if (flushes_open) {
        auto waiting = flushes.recv() || clock->sleep_until(backoff.until());
        auto got = co_await std::move(waiting);
        if (got.index() == 0) {
          auto handling = on_flush(std::get<0>(std::move(got)));
          co_await std::move(handling);
        }
      } else {
        auto pausing = clock->sleep_until(backoff.until());
        co_await std::move(pausing);
      }
      continue;
    }
    // What is ready now, checked from a random source on, so none is preferred.
    std::optional<boost::asio::awaitable<void>> handling;
    for (int k = 0, first = static_cast<int>(random() % 3); k < 3 && !handling; ++k) {
      int source = (first + k) % 3;
      if (source == 0 && logs_open) {
        auto entry = logs.try_recv();
        if (entry)
          handling.emplace(on_entry(std::move(entry).value()));
        else if (entry.error() == runtime::RecvError::closed)
          handling.emplace(on_entry(std::nullopt));
      } else if (source == 1 && flushes_open) {
        auto request = flushes.try_recv();
        if (request)
          handling.emplace(on_flush(std::move(request).value()));
        else if (request.error() == runtime::RecvError::closed)
          handling.emplace(on_flush(std::nullopt));
      } else if (source == 2 && interval.try_tick()) {
        handling.emplace(on_tick());
      }
    }
    if (handling) {
      co_await std::move(*handling);
      continue;
    }

    // Nothing ready: wait for the first of what is still open.
    if (logs_open && flushes_open) {
      auto waiting = logs.recv() || flushes.recv() || interval.tick();
      auto got = co_await std::move(waiting);
      handling.emplace(got.index() == 0   ? on_entry(std::get<0>(std::move(got)))
                       : got.index() == 1 ? on_flush(std::get<1>(std::move(got)))
                                          : on_tick());
    } else if (logs_open) {
      auto waiting = logs.recv() || interval.tick();
      auto got = co_await std::move(waiting);
      handling.emplace(got.index() == 0 ? on_entry(std::get<0>(std::move(got))) : on_tick());
    } else {
      auto waiting = flushes.recv() || interval.tick();
      auto got = co_await std::move(waiting);
      handling.emplace(got.index() == 0 ? on_flush(std::get<0>(std::move(got))) : on_tick());
    }
    co_await std::move(*handling);
  }
  log::info(kTarget, "All channels closed, shutting down log batcher");
  auto last = upload_counted(*slot, metadata, buffer, losses, backoff);
  co_await std::move(last);
  losses.report(true);
}

}  // namespace desktop::services::cloud_logging
