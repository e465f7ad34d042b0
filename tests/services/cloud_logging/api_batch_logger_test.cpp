// The uploader on a virtual clock with a recording API client: batches of 100, the 30 s tick,
// flushes and their failures, the empty slot, one upload at a time, and logging that never
// waits for an upload.
#include "services/cloud_logging/api_batch_logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_api_client.h"
#include "fakes/log_capture.h"
#include "fakes/peak_memory.h"
#include "runtime/clock.h"
#include "services/cloud_logging/bootstrap.h"

using desktop::records::LogBatch;
using desktop::records::LogEntry;
using desktop::records::LogMetadata;

namespace desktop::services::cloud_logging {
namespace {

using namespace std::chrono_literals;
using api_client::ApiError;

using testing::FakeApiClient;

// What a refusing endpoint answers every upload.
Err<ApiError> refused() {
  return Err(ApiError{
      "Send logs failed with status: 500 Internal Server Error and body: " + std::string(1000, 'x'),
      500});
}
Result<void, ApiError> taken() {
  return {};
}

// Not inlined: g++ 12 at -O3 takes the short assignments below for unbounded copies.
[[gnu::noinline]] LogEntry entry(int n) {
  LogEntry e;
  e.level = "INFO";
  e.target = "t";
  e.message = fmt::format("m{}", n);
  return e;
}

std::vector<std::size_t> sizes(const std::vector<LogBatch>& batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b.logs.size());
  return out;
}

struct Uploader : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<ApiClientSlot> slot = std::make_shared<ApiClientSlot>();
  std::shared_ptr<FakeApiClient> client = std::make_shared<FakeApiClient>(clock);
  ApiBatchLogger logger;
  const LogMetadata metadata{"0.105.0", "linux", "6.1", "d425975e", "2026-11-12 03:06:46 UTC"};

  Uploader() {
    clock->settle_with(io);
    slot->client = client;
  }
  void start() {
    logger.start(slot, metadata, io.get_executor(), clock);
    io.poll();
  }
  void log(int from, int count) {
    for (int i = from; i < from + count; ++i) logger.log(entry(i));
    io.poll();
  }
  void tick() {
    clock->advance(UPLOAD_INTERVAL);
    io.poll();
  }
  // A flush from a task of its own; its answer once it came.
  std::shared_ptr<std::optional<Status>> flush(boost::asio::io_context& on) {
    auto answer = std::make_shared<std::optional<Status>>();
    boost::asio::co_spawn(
        on,
        [this, answer]() -> boost::asio::awaitable<void> {
          auto flushing = logger.flush();
          *answer = co_await std::move(flushing);
        },
        boost::asio::detached);
    on.restart();  // an io_context that ran out of work stays stopped
    on.poll();
    return answer;
  }
  // The records of every upload, refused ones too.
  std::size_t received() const {
    std::size_t n = 0;
    for (const auto& c : client->calls()) n += c.items;
    return n;
  }
  std::vector<runtime::Clock::time_point> attempts() const {
    std::vector<runtime::Clock::time_point> out;
    for (const auto& c : client->calls()) out.push_back(c.at);
    return out;
  }
  std::size_t sent() const {
    std::size_t n = 0;
    for (const auto& b : client->batches()) n += b.logs.size();
    return n;
  }
};

TEST_F(Uploader, SendsAtOneHundredAndOnTheTick) {
  start();  // the first tick comes at once and finds nothing
  EXPECT_TRUE(client->batches().empty());
  log(0, 99);
  EXPECT_TRUE(client->batches().empty());
  tick();
  EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{99}));
  log(99, 101);
  EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{99, 100}));
  EXPECT_EQ(client->batches()[1].logs.front().message, "m99");
  EXPECT_EQ(client->batches()[1].logs.back().message, "m198");
  tick();
  EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{99, 100, 1}));
  EXPECT_EQ(client->batches()[2].logs[0].message, "m199");
  tick();  // an empty buffer sends nothing
  EXPECT_EQ(client->batches().size(), 3u);
  EXPECT_EQ(client->batches()[0].metadata.git_commit, "d425975e");
}

TEST_F(Uploader, OverdueTicksComeAtOnceAndTheGridStays) {
  start();  // the grid starts now, at 0 s
  client->logs.hold();
  log(0, 1);
  tick();  // 30 s: the upload stalls past the ticks of 60, 90 and 120 s
  clock->advance(3 * UPLOAD_INTERVAL + 1s);
  io.poll();
  client->logs.release();
  io.poll();  // the overdue ticks come back to back and find nothing to send
  EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{1}));
  log(1, 1);
  clock->advance(UPLOAD_INTERVAL - 2s);  // 149 s
  io.poll();
  EXPECT_EQ(client->batches().size(), 1u);
  clock->advance(1s);  // 150 s, on the grid counted from the start, not from the late upload
  io.poll();
  EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{1, 1}));
}

TEST_F(Uploader, RecordsBeforeStartWaitUpToCapacityAndTheRestAreCounted) {
  fakes::LogCapture logs;
  log(0, static_cast<int>(LOG_CHANNEL_CAPACITY) + 1);
  EXPECT_TRUE(logs.messages().empty());
  start();
  tick();
  EXPECT_EQ(sent(), LOG_CHANNEL_CAPACITY);
  for (auto n : sizes(client->batches())) EXPECT_LE(n, BATCH_SIZE);
  EXPECT_EQ(client->batches().back().logs.back().message, "m9999");
  EXPECT_EQ(
      logs.count("Cloud log queue full: 1 records dropped since the last report", log::Level::Warn),
      1u);
}

TEST_F(Uploader, FlushAnswersAfterItsUploadAndCoversWhatAlreadyWaits) {
  start();
  auto empty = flush(io);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->ok());
  EXPECT_TRUE(client->batches().empty());

  // Entries still waiting in the queue when the flush is taken go with it.
  for (int i = 0; i < 250; ++i) logger.log(entry(i));
  client->logs.hold();
  auto answer = flush(io);
  EXPECT_FALSE(answer->has_value()) << "answered before its upload ended";
  client->logs.release();
  io.poll();
  ASSERT_TRUE(answer->has_value());
  EXPECT_TRUE((*answer)->ok());
  EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(client->most_in_flight(), 1);
}

// Every record the facility lets through, debug too, with the facility's line as its message and
// the time the sink saw it.
TEST_F(Uploader, TheCloudTargetTakesTheFacilitysRecords) {
  fakes::LogCapture capture(log::Level::Trace);
  auto target = cloud_log_target(std::shared_ptr<ApiBatchLogger>(std::shared_ptr<void>(), &logger));
  log::add_sink(target);
  auto before = std::chrono::system_clock::now();
  log::debug("desktop_lib::somewhere", "a \"debug\" line");
  auto after = std::chrono::system_clock::now();
  log::remove_sink(target);
  start();
  flush(io);
  const auto batches = client->batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].logs.size(), 1u);
  const auto& e = batches[0].logs[0];
  EXPECT_EQ(e.level, "DEBUG");
  EXPECT_EQ(e.target, "desktop_lib::somewhere");
  EXPECT_TRUE(std::regex_match(
      e.message,
      std::regex(
          R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[desktop_lib::somewhere\]\[DEBUG\] a "debug" line)")))
      << e.message;
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
  EXPECT_FALSE(e.module_path || e.file || e.line || e.key_values);
}

TEST_F(Uploader, FlushWithAnEmptyBufferTakesNoLock) {
  start();
  auto held = slot->mutex.try_lock();
  ASSERT_TRUE(held);
  auto answer = flush(io);
  ASSERT_TRUE(answer->has_value());
  EXPECT_TRUE((*answer)->ok());
}

TEST_F(Uploader, FlushBeforeStartWaitsAndAFullQueueWaitsForRoom) {
  std::vector<std::shared_ptr<std::optional<Status>>> answers;
  for (std::size_t i = 0; i < FLUSH_CHANNEL_CAPACITY + 2; ++i) answers.push_back(flush(io));
  for (const auto& a : answers) EXPECT_FALSE(a->has_value());
  start();
  for (const auto& a : answers) {
    ASSERT_TRUE(a->has_value());
    EXPECT_TRUE((*a)->ok());
  }
}

// A failure that ends the uploader: the request it held and those queued behind it are dropped
// unanswered, one waiting for room finds the queue closed, and so does every later flush.
TEST_F(Uploader, FlushesWhenTheUploaderIsGone) {
  fakes::LogCapture logs;
  start();
  logger.log(entry(0));
  client->logs.hold();
  client->logs.script({taken(), {}, "upload exploded"});  // once released
  auto held = flush(io);                                  // taken; its upload stalls
  ASSERT_EQ(client->in_flight(), 1);
  std::vector<std::shared_ptr<std::optional<Status>>> queued;
  for (std::size_t i = 0; i < FLUSH_CHANNEL_CAPACITY; ++i) queued.push_back(flush(io));
  auto waiting_for_room = flush(io);
  EXPECT_FALSE(held->has_value());
  EXPECT_FALSE(waiting_for_room->has_value());

  client->logs.release();
  io.poll();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->error(), "Flush failed");
  for (const auto& q : queued) {
    ASSERT_TRUE(q->has_value());
    EXPECT_EQ((*q)->error(), "Flush failed");
  }
  ASSERT_TRUE(waiting_for_room->has_value());
  EXPECT_EQ((*waiting_for_room)->error(), "Background task died");
  auto later = flush(io);
  ASSERT_TRUE(later->has_value());
  EXPECT_EQ((*later)->error(), "Background task died");
  EXPECT_TRUE(logs.contains("Log batcher failed: upload exploded", log::Level::Error));
  // Logging goes on without an uploader.
  logger.log(entry(1));
}

TEST_F(Uploader, AnEmptySlotDiscardsTheBufferAndLaterEntriesGoUp) {
  slot->client = nullptr;
  start();
  log(0, 100);
  EXPECT_TRUE(client->batches().empty());
  slot->client = client;
  log(100, 5);
  tick();
  EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{5}));
  EXPECT_EQ(client->batches()[0].logs[0].message, "m100");
}

// A discarded or failed upload still answers its flush as handled, and its entries are gone for
// good: the next batch holds only what came later.
TEST_F(Uploader, DiscardedAndFailedUploadsAreNotRetried) {
  start();
  for (bool empty_slot : {true, false}) {
    SCOPED_TRACE(empty_slot ? "empty slot" : "failed upload");
    client->clear_calls();
    if (empty_slot)
      slot->client = nullptr;
    else
      client->logs.otherwise(refused());
    log(0, 3);
    auto lost = flush(io);
    ASSERT_TRUE(lost->has_value());
    EXPECT_TRUE((*lost)->ok());
    EXPECT_EQ(sizes(client->batches()),
              (empty_slot ? std::vector<std::size_t>{} : std::vector<std::size_t>{3}));
    slot->client = client;
    client->logs.otherwise(taken());
    log(3, 2);
    auto kept = flush(io);
    ASSERT_TRUE(kept->has_value());
    ASSERT_FALSE(client->batches().empty());
    const auto last = client->batches().back().logs;
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].message, "m3");
  }
}

TEST_F(Uploader, LoggingNeverWaitsForAStalledUpload) {
  start();
  client->logs.hold();
  log(0, 100);  // the upload of these stalls
  EXPECT_EQ(client->in_flight(), 1);
  // Every call returns at once; what does not fit is dropped.
  log(100, static_cast<int>(LOG_CHANNEL_CAPACITY) + 50);
  tick();
  EXPECT_EQ(client->in_flight(), 1);
  client->logs.release();
  io.poll();
  tick();
  EXPECT_EQ(sent(), 100 + LOG_CHANNEL_CAPACITY);
  EXPECT_EQ(client->most_in_flight(), 1);
}

// The numbers in a report line, in order.
std::vector<std::uint64_t> numbers_in(const std::string& line) {
  std::vector<std::uint64_t> out;
  static const std::regex number(R"(\d+)");
  for (std::sregex_iterator it(line.begin(), line.end(), number), end; it != end; ++it)
    out.push_back(std::stoull(it->str()));
  return out;
}

// A million records while every upload fails: logging never waits, the queue holds at most its
// bound, and every record is accounted for: dropped at the queue or lost with a failed upload,
// both in the local report lines, or delivered once the endpoint answers again. The lines
// themselves never reach the upload queue.
TEST_F(Uploader, AFloodAgainstAFailingEndpointIsCountedInThrottledLines) {
  fakes::LogCapture logs;
  auto target = cloud_log_target(std::shared_ptr<ApiBatchLogger>(std::shared_ptr<void>(), &logger));
  log::add_sink(target);
  client->logs.otherwise(refused());
  client->keep_bodies(false);
  start();
  constexpr int kRecords = 1'000'000, kPerRound = 25'000;
  std::size_t attempted = 0;
  [[maybe_unused]] auto rise = fakes::peak_growth_bytes([&] {
    for (int from = 0; from < kRecords; from += kPerRound) {
      for (int i = from; i < from + kPerRound; ++i) logger.log(entry(i));
      clock->advance(1s);
      io.poll();  // the uploader's turn: one queue's worth, in failing batches
    }
    // The endpoint answers again: after the pause what waited in the queue goes up, and the
    // reports the throttle held back are written.
    attempted = received();
    client->logs.otherwise(taken());
    clock->advance(UPLOAD_BACKOFF_MAX + UPLOAD_INTERVAL);
    io.poll();
    flush(io);
  });
  log::remove_sink(target);
  const auto delivered = received() - attempted;

  std::uint64_t dropped = 0, lost = 0, drop_lines = 0, failure_lines = 0;
  for (const auto& e : logs.entries()) {
    if (e.target != LOCAL_REPORT_TARGET) continue;
    EXPECT_EQ(e.level, log::Level::Warn);
    auto n = numbers_in(e.message);
    if (e.message.starts_with("Cloud log queue full: ")) {
      ++drop_lines;
      dropped += n.at(0);
    } else {
      ASSERT_TRUE(e.message.starts_with("Cloud log upload failed: ")) << e.message;
      EXPECT_TRUE(e.message.find("500 Internal Server Error") != std::string::npos);
      EXPECT_LT(e.message.size(), 500u) << "the error body is cut";
      ++failure_lines;
      lost += n.at(0);
    }
  }
  EXPECT_EQ(lost, attempted);
  EXPECT_EQ(delivered, LOG_CHANNEL_CAPACITY);
  EXPECT_EQ(dropped + lost + delivered, static_cast<std::uint64_t>(kRecords));
  EXPECT_GT(dropped, 0u);
  // 130 s of virtual time: a line of each kind at most every 30 s, and the last ones held back.
  EXPECT_LE(drop_lines, 4u);
  EXPECT_LE(failure_lines, 4u);
  EXPECT_GE(failure_lines, 2u);
  EXPECT_EQ(client->most_in_flight(), 1);
#if !defined(__SANITIZE_ADDRESS__)
  // The million records would take well over 100 MB; the queue's ten thousand a few.
  EXPECT_LT(rise, 64u << 20);
#endif
}

// Steady logging at two batches a second against an endpoint that keeps failing: it is asked
// after pauses that double up to the bound, about once a minute, instead of at the logging's
// pace. Once it answers, the queue's records go up and uploads keep the usual pace; the pause
// starts again from its first step at the next failure.
TEST_F(Uploader, AFailingEndpointIsAskedEverLessOftenAndTheUsualPaceReturns) {
  fakes::LogCapture logs;
  client->logs.otherwise(refused());
  client->keep_bodies(false);
  start();
  const auto start_time = clock->now();
  int n = 0;
  auto log_for = [&](std::chrono::seconds d, int per_second) {
    for (auto left = d; left > 0s; left -= 1s) {
      log(n, per_second);
      n += per_second;
      clock->advance(1s);
      io.poll();
    }
  };
  log_for(10min, 200);

  std::vector<long> gaps;
  for (std::size_t i = 1; i < attempts().size(); ++i)
    gaps.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(attempts()[i] - attempts()[i - 1])
            .count());
  ASSERT_GE(gaps.size(), 12u);
  EXPECT_EQ(std::vector<long>(gaps.begin(), gaps.begin() + 7),
            (std::vector<long>{1, 2, 4, 8, 16, 32, UPLOAD_BACKOFF_MAX.count()}));
  for (std::size_t i = 7; i < gaps.size(); ++i) EXPECT_EQ(gaps[i], UPLOAD_BACKOFF_MAX.count());
  std::vector<int> per_minute(10);
  for (auto at : attempts()) ++per_minute.at(static_cast<std::size_t>((at - start_time) / 1min));
  EXPECT_EQ(per_minute, (std::vector<int>{6, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(client->most_in_flight(), 1);
  EXPECT_GT(logs.count("Cloud log upload failed: ", log::Level::Warn), 0u);

  // It answers again: within the bound the next attempt goes through, and the records that
  // waited in the queue follow at once.
  client->logs.otherwise(taken());
  const auto before = received();
  log_for(UPLOAD_BACKOFF_MAX, 0);
  EXPECT_EQ(received() - before, LOG_CHANNEL_CAPACITY);
  client->keep_bodies(true);
  log(n, 250);
  n += 250;
  EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{100, 100}));
  tick();
  EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{100, 100, 50}));

  client->logs.otherwise(refused());
  client->clear_calls();
  log(n, 200);  // the first hundred fail, the second wait for the first step's pause
  EXPECT_EQ(attempts().size(), 1u);
  clock->advance(UPLOAD_BACKOFF_FIRST);
  io.poll();
  ASSERT_EQ(attempts().size(), 2u);
  EXPECT_EQ(attempts()[1] - attempts()[0], UPLOAD_BACKOFF_FIRST);
}

TEST_F(Uploader, StartTwiceStopsTheProgram) {
  start();
  EXPECT_DEATH(logger.start(slot, metadata, io.get_executor(), clock),
               "start\\(\\) can only be called once");
}

// Either queue closed alone leaves the other and the tick served; both closed end the task, which
// logs its line and uploads what it still holds.
TEST(Batcher, EndsOnlyWhenBothQueuesAreClosed) {
  for (bool logs_first : {false, true}) {
    SCOPED_TRACE(logs_first ? "log queue closed first" : "flush queue closed first");
    fakes::LogCapture logs;
    boost::asio::io_context io;
    auto clock = std::make_shared<runtime::VirtualClock>();
    clock->settle_with(io);
    auto slot = std::make_shared<ApiClientSlot>();
    auto client = std::make_shared<FakeApiClient>(clock);
    slot->client = client;
    auto [log_tx, log_rx] = runtime::channel<LogEntry>(LOG_CHANNEL_CAPACITY);
    auto [flush_tx, flush_rx] = runtime::channel<FlushRequest>(FLUSH_CHANNEL_CAPACITY);
    bool ended = false;
    boost::asio::co_spawn(
        io, run_log_batcher(std::move(log_rx), std::move(flush_rx), slot, LogMetadata{}, clock),
        [&](std::exception_ptr) { ended = true; });
    io.poll();
    (void)log_tx.try_send(entry(1));
    if (logs_first) {
      log_tx.close();
      io.poll();
      // The flush queue is still served: the request is answered after its upload.
      auto [reply_tx, reply_rx] = runtime::oneshot<Handled>();
      ASSERT_TRUE(flush_tx.try_send(std::move(reply_tx)));
      io.poll();
      EXPECT_TRUE(reply_rx.try_recv());
      EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{1}));
      EXPECT_FALSE(ended);
      flush_tx.close();
    } else {
      flush_tx.close();
      io.poll();
      clock->advance(UPLOAD_INTERVAL);
      io.poll();
      EXPECT_FALSE(ended);
      EXPECT_EQ(sizes(client->batches()), (std::vector<std::size_t>{1}));
      (void)log_tx.try_send(entry(2));
      log_tx.close();
    }
    io.poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(sizes(client->batches()),
              (logs_first ? std::vector<std::size_t>{1} : std::vector<std::size_t>{1, 1}));
    EXPECT_TRUE(logs.contains("All channels closed, shutting down log batcher", log::Level::Info));
  }
}

}  // namespace
}  // namespace desktop::services::cloud_logging
