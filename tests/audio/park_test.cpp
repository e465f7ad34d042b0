#include "audio/park.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop::audio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = runtime::Clock;

// A consumer parked on the park, counting its wakes, while the test moves a virtual clock.
struct Parked {
  // The clock outlives the context, whose frames still sleep on it.
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  asio::io_context io;
  std::optional<Park> park;
  int woken = 0;
  bool waiting = false;
  Clock::time_point start;

  Parked() {
    clock->settle_with(io);
    start = clock->now();
    park.emplace(clock);
    park->start(io.get_executor(), start + 100ms, 100ms);
    wait();
  }
  ~Parked() {
    park->stop();
    poll();
  }
  void poll() {
    io.restart();
    io.poll();
  }
  // Parks again once woken: one wait at a time, as the consumer's loop does.
  void wait() {
    waiting = true;
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          const auto error = co_await park->wait();
          waiting = false;
          if (!error) ++woken;
        },
        asio::detached);
    poll();
  }
  // Runs `d` in steps of 10 ms, the consumer parking again after each wake, and calls
  // `at_step` with the time since the start before each step.
  template <class F>
  void run(Clock::duration d, F at_step) {
    for (auto t = Clock::duration::zero(); t < d; t += 10ms) {
      at_step(t);
      clock->advance(10ms);
      poll();
      if (!waiting) wait();
    }
  }
};

TEST(Park, RingsForTheTickTheDeadlineAndTheSourcesOnly) {
  struct Step {
    Clock::duration at;
    std::optional<Clock::duration> deadline;  // none: cleared
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool source_rings;  // a source writes the bell once, at the start
    int wakes;          // over 300 ms, with the ticks at 100, 200 and 300 ms
  };
  const Case cases[] = {
      {"only the tick", {}, false, 3},
      {"a source rings once", {}, true, 4},
      {"a deadline rings once it has passed", {{0ms, 30ms}}, false, 4},
      {"a deadline moved later before it passed rings once", {{0ms, 30ms}, {20ms, 80ms}}, false, 4},
      {"a deadline cleared before it passed never rings",
       {{0ms, 30ms}, {20ms, std::nullopt}},
       false,
       3},
      {"a rung deadline set again does not ring again", {{0ms, 30ms}, {50ms, 30ms}}, false, 4},
      {"a later deadline set while idle rings too", {{0ms, 30ms}, {50ms, 130ms}}, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parked p;
    if (c.source_rings) p.park->bell()->notify();
    p.run(300ms, [&](Clock::duration t) {
      for (const auto& step : c.steps) {
        if (step.at != t) continue;
        p.park->set_deadline(step.deadline ? std::optional(p.start + *step.deadline)
                                           : std::nullopt);
      }
    });
    EXPECT_EQ(p.woken, c.wakes);
  }
}

}  // namespace
}  // namespace desktop::audio
