#include "runtime/throttle.h"

#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace desktop::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OccurrenceCounter, LogsAtPowersOfTwoAndStartsOverAfterReset) {
  OccurrenceCounter counter;
  std::vector<std::uint64_t> logged;
  for (int i = 0; i < 100; ++i)
    if (auto n = counter.record()) logged.push_back(*n);
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64}));
  EXPECT_EQ(counter.count(), 100u);
  counter.reset();
  EXPECT_EQ(counter.record(), 1u);
}

TEST(OccurrenceCounter, CountsEveryOccurrenceAcrossThreads) {
  OccurrenceCounter counter;
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1024; ++i)
        if (counter.record()) ++logged;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.count(), 4096u);
  EXPECT_EQ(logged.load(), 13);  // 1, 2, 4, …, 4096: each power reached exactly once
}

class RateLimiterTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{};
  RateLimiter limiter_{30s, [this] { return now_; }};
};

TEST_F(RateLimiterTest, OneLinePerWindowCarryingTheSuppressedCount) {
  EXPECT_TRUE(limiter_.check().allowed);
  // Ten more within the window are held back: nine here and one just before it ends.
  for (int i = 0; i < 9; ++i) {
    now_ += 3s;
    auto v = limiter_.check();
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.suppressed, 0u);
  }
  now_ += 2999ms;  // 29.999 s after the last line
  EXPECT_FALSE(limiter_.check().allowed);
  now_ += 1ms;  // exactly 30 s: passes
  auto v = limiter_.check();
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.suppressed, 10u);
  // The count starts over and the window restarts from this line.
  now_ += 30s;
  v = limiter_.check();
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.suppressed, 0u);
}

TEST(OnceLatch, OnlyTheFirstCallerLogs) {
  OnceLatch latch;
  EXPECT_TRUE(latch.first());
  EXPECT_FALSE(latch.first());
  EXPECT_FALSE(latch.first());
}

}  // namespace
}  // namespace desktop::runtime
