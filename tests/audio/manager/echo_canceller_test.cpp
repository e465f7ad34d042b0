/*
 * Checks the canceller's framing, its one-second rings and its handling of bad samples against a
 * predictable engine, then the real engine's answer lengths, then the task that rechecks the
 * output route. The framing tests feed numbered samples, so each output value tells which
 * microphone sample it came from and whether the engine processed it. The route tests drive the
 * watcher by hand: virtual time wakes it, the test runs the handlers, and a recorder task stands
 * at the receiving end of its channel.
 */
#include "audio/manager/echo_canceller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fakes/meeting_fixture.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"
#include "runtime/runtime.h"

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;

// Halves what it processes, so processed and unprocessed samples tell apart; fails the frames
// it is told to and keeps every reference frame it saw.
class HalvingEngine final : public EchoEngine {
 public:
  std::set<std::size_t> failing_render, failing_capture;
  // Not owned, and null when nothing is to be recorded. The tests declare the vector before the
  // canceller that owns the engine, so it outlives both.
  std::vector<float>* render_seen = nullptr;
  // Counts the far-end calls and so numbers the frames. The capture call looks up `frames - 1`,
  // which is right only if each frame's render call comes first.
  std::size_t frames = 0;

  bool process_render(std::span<const float> frame, std::span<float> out) override {
    if (render_seen) render_seen->insert(render_seen->end(), frame.begin(), frame.end());
    std::copy(frame.begin(), frame.end(), out.begin());
    return !failing_render.contains(frames++);
  }
  bool process_capture(std::span<const float> frame, std::span<float> out) override {
    // The halved samples are written even when the call then reports failure, so a raw frame in
    // the output proves that the canceller discarded them.
    for (std::size_t i = 0; i < frame.size(); ++i) out[i] = 0.5f * frame[i];
    return !failing_capture.contains(frames - 1);
  }
  EchoStats statistics() const override { return {}; }
};

// The microphone sample at index i is i + 1, so every output sample names its source.
std::vector<float> ramp(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  // Whole numbers this small, and their halves, are exact in a float, so the tests can compare
  // outputs with plain equality.
  std::iota(v.begin(), v.end(), float(from + 1));
  return v;
}

struct Segment {
  enum Kind { Zeros, Processed, Raw } kind;
  std::size_t from;  // microphone index (Processed, Raw)
  std::size_t n;
};
Segment zeros(std::size_t n) {
  return {Segment::Zeros, 0, n};
}
Segment processed(std::size_t from, std::size_t n) {
  return {Segment::Processed, from, n};
}
Segment raw(std::size_t from, std::size_t n) {
  return {Segment::Raw, from, n};
}

// Turns segments into samples: processed(480, 960) starts at 0.5 * 481 = 240.5, and a Zeros
// segment ignores `from`.
std::vector<float> expand(const std::vector<Segment>& segments) {
  std::vector<float> out;
  for (const auto& s : segments) {
    for (std::size_t i = 0; i < s.n; ++i) {
      const float v = float(s.from + i + 1);
      out.push_back(s.kind == Segment::Zeros ? 0.0f : s.kind == Segment::Raw ? v : 0.5f * v);
    }
  }
  return out;
}

struct Call {
  std::size_t mic, reference;
};

struct FramingCase {
  const char* name;
  std::vector<Call> calls;
  std::vector<Segment> expected;  // the outputs of every call, one after the other
  std::set<std::size_t> failing_render = {}, failing_capture = {};
};

// Frames are 160 samples and need both sides. In the short-reference case, 512 reference samples
// make three frames: 160 zeros and 480 processed samples leave 384 to pad. The next call has 32 +
// 1024 reference samples, enough for six frames, so 960 samples go out and 64 are padded.
TEST(EchoCanceller, FramesRingsAndFailures) {
  // One frame is processed, leaving 1024 - 160 = 864 microphone samples waiting. Fourteen more
  // chunks bring that to 15200; the fifteenth makes 16224, so 224 samples overflow the 16000 of
  // the ring and go out raw, and the sixteenth pushes out a full 1024.
  std::vector<Call> quiet_second = {{1024, 160}};
  for (int i = 0; i < 16; ++i) quiet_second.push_back({1024, 0});
  const FramingCase cases[] = {
      {"a fresh canceller answers one frame of zeros, then the microphone one frame late",
       {{1024, 1024}},
       {zeros(160), processed(0, 864)}},
      {"the 64 samples left over go out with the next pair",
       {{1024, 1024}, {1024, 1024}},
       {zeros(160), processed(0, 1888)}},
      {"a short reference processes three frames; the rest waits, the answer is padded",
       {{1024, 512}, {1024, 1024}},
       {zeros(160), processed(0, 480), zeros(384), processed(480, 960), zeros(64)}},
      {"a failed far-end call passes its frame unprocessed",
       {{1024, 1024}},
       {zeros(160), processed(0, 160), raw(160, 160), processed(320, 544)},
       {1}},
      {"a failed capture call passes its frame unprocessed",
       {{1024, 1024}},
       {zeros(160), raw(0, 160), processed(160, 704)},
       {},
       {0}},
      {"past 1 s without reference the oldest microphone samples go out unprocessed",
       quiet_second,
       {zeros(160), processed(0, 160), zeros(704 + 14 * 1024), raw(160, 224), zeros(800),
        raw(384, 1024)}},
      {"a chunk longer than the ring keeps only its last second waiting",
       {{20000, 0}},
       {zeros(160), raw(0, 4000), zeros(15840)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_unique<HalvingEngine>();
    engine->failing_render = c.failing_render;
    engine->failing_capture = c.failing_capture;
    // The failing frames must be set before this, since the canceller takes the engine over.
    auto canceller = make_echo_canceller(16000, std::move(engine));
    std::vector<float> out, linear;
    std::size_t fed = 0;
    for (const Call& call : c.calls) {
      const auto mic = ramp(fed, call.mic);
      const std::vector<float> reference(call.reference, 0.25f);
      const auto answer = canceller->process(mic, reference);
      // The answer is as long as the microphone chunk however much reference came, which lets the
      // outputs be joined into one timeline.
      ASSERT_EQ(answer.size(), call.mic);
      ASSERT_EQ(canceller->linear_output().size(), call.mic);
      out.insert(out.end(), answer.begin(), answer.end());
      linear.insert(linear.end(), canceller->linear_output().begin(),
                    canceller->linear_output().end());
      fed += call.mic;
    }
    EXPECT_EQ(out, expand(c.expected));
    // An engine without a linear stage: the microphone as it came stands for its output, on the
    // same timeline.
    auto unprocessed = c.expected;
    for (auto& segment : unprocessed)
      if (segment.kind == Segment::Processed) segment.kind = Segment::Raw;
    EXPECT_EQ(linear, expand(unprocessed));
  }
}

TEST(EchoCanceller, PastOneSecondTheOldestReferenceIsDropped) {
  std::vector<float> seen;
  auto engine = std::make_unique<HalvingEngine>();
  engine->render_seen = &seen;
  auto canceller = make_echo_canceller(16000, std::move(engine));
  // Without microphone samples no frame can run, so the reference only piles up, past what the
  // ring holds.
  canceller->process({}, ramp(0, 20000));
  canceller->process(ramp(0, 320), ramp(20000, 1024));
  // 21024 samples arrived, the ring keeps the newest 16000: the first frame starts at 5024.
  ASSERT_EQ(seen.size(), 320u);
  EXPECT_EQ(seen.front(), 5025.0f);
  EXPECT_EQ(seen.back(), 5344.0f);
}

TEST(EchoCanceller, NonFiniteSamplesAreZeroedAndCountedAtPowersOfTwo) {
  fakes::LogCapture logs(log::Level::Info);
  // The count is shared beyond this canceller, so it is reset for the occurrence numbers below to
  // start at 1.
  non_finite_sample_counter().reset();
  std::vector<float> seen;
  auto engine = std::make_unique<HalvingEngine>();
  engine->render_seen = &seen;
  auto canceller = make_echo_canceller(16000, std::move(engine));
  constexpr std::string_view kLine =
      "AEC3 received a non-finite sample (occurrence {}) - zeroing the affected samples. Feeding "
      "them in would poison the adaptive filter for the rest of the session.";

  auto mic = ramp(0, 1024);
  mic[5] = std::numeric_limits<float>::infinity();
  const auto out = canceller->process(mic, std::vector<float>(1024, 0.25f));
  // Input index 5 comes out 160 samples later. Its neighbour, 7 halved to 3.5, shows that only the
  // bad sample was zeroed.
  EXPECT_EQ(out[160 + 5], 0.0f);
  EXPECT_EQ(out[160 + 6], 0.5f * 7.0f);
  EXPECT_EQ(logs.count(fmt::format(kLine, 1), log::Level::Error), 1u);

  // A not-a-number in the reference counts as well, and reaches the engine as 0.
  std::vector<float> reference(1024, 0.25f);
  reference[100] = std::numeric_limits<float>::quiet_NaN();
  canceller->process(ramp(0, 1024), reference);
  // The first call gave the engine six frames, 960 samples, and left 64 waiting; sample 100 of the
  // second chunk follows those, at index 1124.
  EXPECT_EQ(seen[960 + 64 + 100], 0.0f);
  // `mic` still holds its infinity, so these two calls are occurrences 3 and 4, of which only 4 is
  // a power of two.
  for (int i = 0; i < 2; ++i) canceller->process(mic, std::vector<float>(1024, 0.25f));

  EXPECT_EQ(non_finite_sample_counter().count(), 4u);
  EXPECT_EQ(logs.count(fmt::format(kLine, 2), log::Level::Error), 1u);
  EXPECT_EQ(logs.count(fmt::format(kLine, 3)), 0u);
  EXPECT_EQ(logs.count(fmt::format(kLine, 4), log::Level::Error), 1u);
  for (const auto& e : logs.entries()) {
    if (e.message.starts_with("AEC3 received")) {
      EXPECT_EQ(e.target, "desktop_lib::audio::manager::multichannel_processor");
    }
  }
}

TEST(EchoCanceller, TheEngineAnswersEveryChunkInFull) {
  if (testing::running_under_valgrind()) disable_engine_denormal_check();
  auto canceller = make_echo_canceller(16000);
  // One canceller takes all sizes in turn, so backlog from one call carries into the next; an
  // empty chunk must give an empty answer.
  for (std::size_t n : {1024u, 1u, 0u, 333u, 4096u}) {
    EXPECT_EQ(
        canceller->process(std::vector<float>(n, 0.01f), std::vector<float>(1024, 0.01f)).size(),
        n);
    EXPECT_EQ(canceller->linear_output().size(), n);
  }
  (void)canceller->statistics();
}

// The route watcher on virtual time over the fake device layer.
struct RouteWatcher : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  // With no threads of its own, the runtime runs handlers only when a test polls it or calls
  // run_until.
  runtime::Runtime rt{{.name = "test", .threads = 0}};
  std::shared_ptr<platform::fake::FakeAudioHost> host =
      std::make_shared<platform::fake::FakeAudioHost>();
  std::vector<AecRoute> received;
  fakes::LogCapture logs{log::Level::Info};

  RouteWatcher() {
    clock->settle_with(rt.context());
    host->add_output({.endpoint = "spk", .name = "Built-in Speakers"});
    host->add_output({.endpoint = "hs", .name = "USB Headset"});
    host->set_default_output("spk");
  }

  // The receiver is taken by value and lives in the coroutine, so ending this task is what closes
  // the receiving end.
  static boost::asio::awaitable<void> record(runtime::WatchReceiver<AecRoute> rx,
                                             std::vector<AecRoute>* into) {
    for (;;) {
      const bool more = co_await rx.changed();
      if (!more) co_return;
      into->push_back(rx.get());
    }
  }

  // Runs handlers until `done` holds; the checks run on real pool threads.
  template <class P>
  bool run_until(P done) {
    // Real time, not the virtual clock: it only bounds the wait for the pool threads, so a hang
    // becomes a failure.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // An io_context that ran out of work stays stopped, and run_one_for would return at once
      // without this.
      rt.context().restart();
      rt.context().run_one_for(20ms);
    }
    return true;
  }
  static bool finished(runtime::JoinHandle<void>& task) {
    // A wait of zero only asks: `abandoned` means still running, while any other error, an abort
    // included, counts as finished.
    auto r = task.wait_for(0ns);
    return r.ok() || r.error().kind != runtime::JoinError::Kind::abandoned;
  }
  // One recheck period later: the watcher is asleep again, or it has ended.
  bool next_round(runtime::JoinHandle<void>& watcher, bool& ended) {
    clock->advance(kAecRouteRecheckInterval);
    return run_until([&] {
      ended = ended || finished(watcher);
      return ended || clock->sleepers() == 1;
    });
  }
  // The watcher from `route`, the processor's end of its channel kept by a recorder task.
  std::pair<runtime::JoinHandle<void>, runtime::JoinHandle<void>> start(AecRoute route) {
    // The recorder gets a copy of `rx` and this one dies on return, leaving the recorder as the
    // only receiver.
    auto [tx, rx] = runtime::watch(route);
    auto recorder = rt.spawn(record(rx, &received));
    auto watcher = rt.spawn(watch_aec_route(host, rt.blocking(), clock, route, std::move(tx)));
    // The watcher must be asleep before a test advances the clock, or the advance would pass
    // before its timer was set.
    run_until([&] { return clock->sleepers() == 1; });
    return {std::move(watcher), std::move(recorder)};
  }
};

TEST_F(RouteWatcher, SendsEveryFiveSecondsChangedOrNotAndEndsWithItsReceiver) {
  auto [watcher, recorder] = start(AecRoute::active("speakers"));
  bool ended = false;
  clock->advance(kAecRouteRecheckInterval - 1ms);
  rt.poll();
  EXPECT_TRUE(received.empty());

  clock->advance(1ms);
  ASSERT_TRUE(run_until([&] { return received.size() == 1 && clock->sleepers() == 1; }));
  EXPECT_EQ(debug_text(received.back()), debug_text(AecRoute::active("speakers")));
  EXPECT_FALSE(logs.contains("AEC route changed mid-session"));

  host->set_default_output("hs");
  ASSERT_TRUE(next_round(watcher, ended));
  // next_round waits only for the watcher; the recorder may not have run yet, so its entry is
  // awaited separately.
  ASSERT_TRUE(run_until([&] { return received.size() == 2; }));
  EXPECT_EQ(debug_text(received.back()), debug_text(AecRoute::bypassed("headset")));
  EXPECT_TRUE(logs.contains(
      "AEC route changed mid-session: Active { route: \"speakers\" } -> Bypassed { route: "
      "\"headset\" } (output: \"USB Headset\")"));

  ASSERT_TRUE(next_round(watcher, ended));
  ASSERT_TRUE(run_until([&] { return received.size() == 3; }));
  EXPECT_EQ(debug_text(received.back()), debug_text(AecRoute::bypassed("headset")));
  EXPECT_FALSE(ended);

  // The processor is gone: the next send finds nobody and the watcher ends.
  recorder.abort();
  // The abort must have taken effect first, or the watcher's next send could still find a
  // receiver.
  ASSERT_TRUE(run_until([&] { return finished(recorder); }));
  ASSERT_TRUE(next_round(watcher, ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(RouteWatcher, EndsWhenTheCheckCannotRun) {
  auto [watcher, recorder] = start(AecRoute::active("speakers"));
  // A pool that is shut down drops the check: its task fails.
  rt.blocking().shutdown(0ms);
  bool ended = false;
  // Succeeds through `ended`, not through a new sleep: a failed check ends the watcher without
  // sending a route.
  ASSERT_TRUE(next_round(watcher, ended));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(clock->sleepers(), 0u);
  recorder.abort();
  // Waits the recorder out while `received`, which it writes through a pointer, still exists.
  run_until([&] { return finished(recorder); });
}

}  // namespace
}  // namespace desktop::audio::manager
