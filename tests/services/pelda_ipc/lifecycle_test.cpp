/*
 * Drives the overlay's lifecycle with a scripted preference source and a host that records its
 * calls, all on a virtual clock, so back-offs of many seconds cost no real time. The lifecycle's
 * coroutines run on the runtime's threads while the test thread watches from outside. A test
 * therefore waits until the expected number of sleepers is parked and only then advances the
 * clock; advancing earlier would race with a coroutine that has not gone to sleep yet. Results are
 * judged by the order of host calls, the number of reads and the generation.
 */
#include "services/pelda_ipc/lifecycle.h"

#include <deque>
#include <gtest/gtest.h>
#include <thread>

#include "fakes/log_capture.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "services/pelda_ipc/lifecycle_host.h"

namespace desktop::services::pelda_ipc {
namespace {

using namespace std::chrono_literals;

// Polls in real time because the condition is changed by other threads. The condition is tested
// before the deadline, so one that already holds returns at once, and a hang ends in false after
// the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One scripted answer: after `delay` of virtual time, the value or the error.
struct Answer {
  // The default answer is an immediate true, so a test scripts just what differs from that.
  Result<bool> result = true;
  runtime::Clock::duration delay{};
};

class FakeSource final : public PeldaPreferenceSource {
 public:
  explicit FakeSource(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<Result<bool>> fetch_enabled() override {
    return answer(enabled, enabled_reads);
  }
  boost::asio::awaitable<Result<bool>> fetch_available() override {
    return answer(available, available_reads);
  }

  // Answers in order; the last one repeats.
  std::deque<Answer> enabled{Answer{}}, available{Answer{}};
  // Atomic because the runtime's threads count while the test thread reads.
  std::atomic<int> enabled_reads{0}, available_reads{0};

 private:
  // Script and counter are taken by reference and belong to the source, so the source must outlive
  // a read that is still sleeping.
  boost::asio::awaitable<Result<bool>> answer(std::deque<Answer>& script, std::atomic<int>& reads) {
    Answer next = script.front();
    // The last answer stays in place and repeats. With an error, an error and a true, the third
    // and every later read give true.
    if (script.size() > 1) script.pop_front();
    // Counted before the delay, so a test can see that a read has begun while it is still
    // unanswered.
    ++reads;
    if (next.delay.count() > 0) co_await clock_->sleep(next.delay);
    co_return next.result;
  }
  std::shared_ptr<runtime::Clock> clock_;
};

// Calls are appended under the mutex from the runtime's threads and handed out as a copy, so a
// test can look at the list while the lifecycle is still working.
class FakeHost final : public PeldaLifecycleHost {
 public:
  explicit FakeHost(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<bool> is_running() override {
    add("is_running");
    co_return running_.load();
  }
  boost::asio::awaitable<Status> start() override {
    add("start");
    // The call is recorded before the delay and the host counts as running only after it, which
    // lets a test step in during a start.
    if (start_takes.count() > 0) co_await clock_->sleep(start_takes);
    running_ = true;
    co_return Status{};
  }
  boost::asio::awaitable<Status> stop() override {
    add("stop");
    running_ = false;
    co_return Status{};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  runtime::Clock::duration start_takes{};

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<bool> running_{false};
};

class LifecycleTest : public ::testing::Test {
 protected:
  ~LifecycleTest() override {
    // Lets go of the lifecycle while the runtime it was given is still up. The clock, source and
    // host outlive both, since members are destroyed after this body.
    lifecycle.reset();
    rt->shutdown(1000ms);
  }
  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> task) {
    // The task is a by-value parameter, so it lives in this coroutine's frame for as long as it is
    // awaited.
    co_return co_await std::move(task);
  }
  runtime::JoinHandle<std::optional<Status>> spawn(boost::asio::awaitable<Status> task) {
    return rt->spawn(wrapped(std::move(task)));
  }
  // Waits up to ten real seconds. The handle gives a result holding an optional holding the
  // status, hence the double dereference; a task that does not finish yields the error "hung"
  // instead of blocking the test run.
  Status finish(runtime::JoinHandle<std::optional<Status>>& handle) {
    auto outcome = handle.wait_for(10s);
    EXPECT_TRUE(outcome.ok() && outcome->has_value());
    return outcome.ok() && outcome->has_value() ? **outcome : Status(Err(std::string("hung")));
  }
  // Compares for equality: one sleeper too many fails as well as one too few.
  bool parked(std::size_t sleepers = 1) {
    return eventually([&] { return clock->sleepers() == sleepers; });
  }
  // Parked in a back-off: the warning before it was logged `times` (the read and its bound are
  // over, so the one sleeper left is the back-off).
  bool backing_off(std::string_view warning, std::size_t times) {
    return eventually(
        [&] { return logs.count(warning, log::Level::Warn) == times && clock->sleepers() == 1; });
  }

  fakes::LogCapture logs{log::Level::Debug};
  std::shared_ptr<runtime::Runtime> rt =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "life", .threads = 2});
  // Declared above the source, the host and the lifecycle because their initializers copy this
  // pointer.
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>(clock);
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(clock);
  std::shared_ptr<PeldaLifecycle> lifecycle =
      std::make_shared<PeldaLifecycle>(source, host, clock, rt);
};

TEST_F(LifecycleTest, PreferenceOffAtStartUpStopsOnceAndReadsNoFlag) {
  source->enabled = {Answer{false}};
  auto startup = spawn(lifecycle->startup());
  EXPECT_TRUE(finish(startup).ok());
  // The list holds nothing but the stop: with the preference off, the host is not even asked
  // whether it runs.
  EXPECT_EQ(host->calls(), std::vector<std::string>{"stop"});
  EXPECT_EQ(source->available_reads, 0);
}

TEST_F(LifecycleTest, AnUnreadablePreferenceIsRetriedWithAGrowingBackOff) {
  source->enabled = {Answer{Err(std::string("offline"))}};
  auto startup = spawn(lifecycle->startup());
  const std::string_view warning = "Pelda startup deferred until preferences can be read: offline";
  // The wait doubles from 1 s to 16 s and is then held at 30 s, where doubling would give 32 s.
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  int reads = 1;
  for (auto wait : waits) {
    ASSERT_TRUE(backing_off(warning, reads)) << "read " << reads;
    // Stops one millisecond short to show the read does not come early. In the 4 s wait, 3999 ms
    // leave the count at 3 and the last millisecond brings the fourth read.
    clock->advance(wait - 1ms);
    ASSERT_TRUE(parked());
    EXPECT_EQ(source->enabled_reads, reads) << wait.count();
    clock->advance(1ms);
    ++reads;
  }
  // A command ends the start-up's retries; its decision stands.
  ASSERT_TRUE(backing_off(warning, reads));
  EXPECT_EQ(source->enabled_reads, reads);
  // Seven waits have passed and eight reads have failed, so the start-up is now in another
  // back-off. It must finish without the clock moving, and the single stop belongs to the command.
  auto command = spawn(lifecycle->set_enabled(false));
  EXPECT_TRUE(finish(command).ok());
  EXPECT_TRUE(finish(startup).ok());
  EXPECT_EQ(host->calls(), std::vector<std::string>{"stop"});
}

TEST_F(LifecycleTest, AnUnavailableFlagStopsTheOverlayAndKeepsTheWish) {
  source->available = {Answer{false}};
  auto command = spawn(lifecycle->set_enabled(true));
  EXPECT_TRUE(finish(command).ok());
  // The host is asked first, then the flag is read; a false flag leads to a stop even though
  // nothing was running.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"is_running", "stop"}));
  EXPECT_EQ(lifecycle->desired(), true);
  // No retry follows.
  clock->advance(60s);
  // A false flag is an answer and not a failure, so a minute later there is still just the one
  // read.
  EXPECT_EQ(source->available_reads, 1);
}

TEST_F(LifecycleTest, AFlagReadPastTenSecondsTimesOutAndIsRetried) {
  // The first answer takes 11 s and so misses the 10 s bound; the later ones come at once.
  source->available = {Answer{true, 11s}, Answer{Err(std::string("503"))},
                       Answer{Err(std::string("502"))}, Answer{true}};
  auto command = spawn(lifecycle->set_enabled(true));
  ASSERT_TRUE(eventually([&] { return source->available_reads == 1; }));
  ASSERT_TRUE(parked(2));  // the read and its bound
  // Fires the bound while the read still has one second to go.
  clock->advance(10s);
  auto answered = finish(command);
  // The command itself reports the timeout; the retries continue in the background after it has
  // returned.
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error(), "Pelda availability request timed out");

  const std::chrono::seconds waits[] = {1s, 2s, 4s};
  for (int i = 0; i < 3; ++i) {
    // The count starts at 0 because the timeout went to the caller and not into this warning. The
    // 503 then makes it 1 and the 502 makes it 2.
    ASSERT_TRUE(backing_off("Pelda availability retry deferred", i)) << "retry " << i;
    clock->advance(waits[i] - 1ms);
    ASSERT_TRUE(parked());
    EXPECT_EQ(source->available_reads, 1 + i);
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return source->available_reads == 2 + i; }));
  }
  // Each attempt asks whether it runs before reading; the last one reads true and starts it.
  ASSERT_TRUE(eventually([&] { return host->calls().size() == 6; }));
  // Four attempts ask once each, and the one that reads true asks again just before starting: five
  // questions and one start.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"is_running", "is_running", "is_running",
                                                     "is_running", "is_running", "start"}));
  EXPECT_TRUE(logs.contains("Pelda availability retry deferred: 503", log::Level::Warn));
  EXPECT_TRUE(logs.contains("Pelda availability retry deferred: 502", log::Level::Warn));
  // Settled: no further retry.
  clock->advance(60s);
  EXPECT_EQ(source->available_reads, 4);
}

TEST_F(LifecycleTest, TheSameValueTwiceKeepsTheGeneration) {
  auto first = spawn(lifecycle->set_enabled(true));
  EXPECT_TRUE(finish(first).ok());
  EXPECT_EQ(lifecycle->generation(), 1u);
  auto second = spawn(lifecycle->set_enabled(true));
  EXPECT_TRUE(finish(second).ok());
  EXPECT_EQ(lifecycle->generation(), 1u);
  // The second command finds the overlay running and does not need the flag again.
  EXPECT_EQ(source->available_reads, 1);
  // The first three calls come from the first command, the last one from the repeat.
  EXPECT_EQ(host->calls(),
            (std::vector<std::string>{"is_running", "is_running", "start", "is_running"}));
}

TEST_F(LifecycleTest, ADisableDuringAnEnablesStartStopsWhatItStarted) {
  host->start_takes = 3s;
  auto enable = spawn(lifecycle->set_enabled(true));
  // The third call is the start, which is now asleep inside the host.
  ASSERT_TRUE(eventually([&] { return host->calls().size() == 3; }));
  ASSERT_TRUE(parked());
  auto disable = spawn(lifecycle->set_enabled(false));
  // The disable must have registered before the start is allowed to finish; otherwise the enable
  // could complete without noticing it.
  ASSERT_TRUE(eventually([&] { return lifecycle->generation() == 2; }));
  clock->advance(3s);
  EXPECT_TRUE(finish(enable).ok());
  EXPECT_TRUE(finish(disable).ok());
  // Both commands end in a stop: the enable because it was overtaken during its start, and the
  // disable on its own account.
  EXPECT_EQ(host->calls(),
            (std::vector<std::string>{"is_running", "is_running", "start", "stop", "stop"}));
}

TEST_F(LifecycleTest, ACommandDuringTheStartUpReadWins) {
  source->enabled = {Answer{true, 1h}};
  auto startup = spawn(lifecycle->startup());
  ASSERT_TRUE(eventually([&] { return source->enabled_reads == 1; }));
  // The start-up read and its time limit, both asleep.
  ASSERT_TRUE(parked(2));
  auto command = spawn(lifecycle->set_enabled(false));
  EXPECT_TRUE(finish(command).ok());
  // The clock never moved, so the start-up gave up its one-hour read because of the command, not
  // because of the limit.
  EXPECT_TRUE(finish(startup).ok());
  EXPECT_EQ(host->calls(), std::vector<std::string>{"stop"});
  EXPECT_EQ(source->available_reads, 0);
  // An abandoned read is not reported as a failed one.
  EXPECT_FALSE(logs.contains("Pelda startup deferred"));
}

}  // namespace
}  // namespace desktop::services::pelda_ipc
