#include "audio/manager/system_audio/callback.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/recording_bus.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"
#include "runtime/runtime.h"

namespace desktop::audio::manager::system_audio {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioHost;

using namespace std::chrono_literals;

struct Fixture {
  explicit Fixture(StreamConfig config = {48000, 1, SampleFormat::F32}) {
    host->add_output({.endpoint = "spk", .name = "Speakers", .output_config = config});
    host->set_default_output("spk");
    clock.settle_with(rt.context());
  }
  ~Fixture() {
    stop_system_audio();
    step();
  }
  Status start() { return start_system_audio(host, sender, bus, rt, clock); }
  // One poll interval of virtual time.
  void step(runtime::Clock::duration d = kSystemAudioPollInterval) {
    rt.poll();
    clock.advance(d);
    rt.poll();
  }
  // Steps until `done` holds; the device calls of a reopen run on real blocking threads. Gives up
  // only once a minute of virtual time and ten real seconds have both passed: on a crowded core
  // ten real seconds were seen to be under one virtual second, and a starved blocking thread lets
  // virtual time run far ahead. A short sleep, not a yield, between steps: a yield waits out a
  // whole round of the other threads' time slices.
  template <class P>
  bool step_until(P done) {
    const auto started = std::chrono::steady_clock::now();
    const auto virtual_limit = clock.now() + 60s;
    while (!done()) {
      const auto spent = std::chrono::steady_clock::now() - started;
      if (spent > 120s || (spent > 10s && clock.now() > virtual_limit)) return false;
      step();
      std::this_thread::sleep_for(1us);
    }
    return true;
  }

  runtime::Runtime rt{{.name = "poller-test", .threads = 0}};
  runtime::VirtualClock clock;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<testing::RecordingBus> bus = std::make_shared<testing::RecordingBus>();
  std::shared_ptr<testing::RecordingChunkSender> sender =
      std::make_shared<testing::RecordingChunkSender>();
};

TEST(SystemAudioPoller, DrainsEveryReadyBlockThenWaits) {
  fakes::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.start().ok());
  EXPECT_TRUE(logs.contains("System audio resampler: 48000Hz -> 16000Hz, output chunk size: 1024"));
  EXPECT_TRUE(logs.contains("System audio capture started"));
  const std::vector<float> block(10000, 0.1f);
  ASSERT_TRUE(f.host->last_stream()->deliver(std::span<const float>(block)));
  f.rt.poll();  // runs the poller until it waits for more samples
  const auto chunks = f.sender->chunks();
  ASSERT_EQ(chunks.size(), 3u);  // 3 × 3072 input samples; 784 wait for more
  EXPECT_EQ(chunks[0].size(), 1024u);

  stop_system_audio();
  f.step();
  EXPECT_TRUE(logs.contains("Received stop signal for system audio polling task"));
  EXPECT_TRUE(logs.contains("System audio polling task ended"));
  EXPECT_EQ(logs.count("Stopping Windows system audio capture"), 1u);
  EXPECT_TRUE(f.host->last_stream()->dropped());
  EXPECT_FALSE(poller_stop_slot().active());
}

// Parked between blocks, the poller is woken by what it waits for, with no time passing: a full
// block (not a part of one), a failed stream, a stop. Without a wake-up it looks again after the
// longest park.
TEST(SystemAudioPoller, WakesForAFullBlockAFailureAndAStop) {
  fakes::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.start().ok());
  f.rt.poll();
  auto deliver = [&](std::size_t n) {
    const std::vector<float> block(n, 0.1f);
    ASSERT_TRUE(f.host->last_stream()->deliver(std::span<const float>(block)));
    f.rt.poll();
  };
  deliver(3072);
  EXPECT_EQ(f.sender->chunks().size(), 1u);
  deliver(2000);
  EXPECT_EQ(f.sender->chunks().size(), 1u);
  deliver(1072);
  EXPECT_EQ(f.sender->chunks().size(), 2u);

  f.host->set_default_output(std::nullopt);
  f.host->last_stream()->fail("Connection terminated");
  f.rt.poll();
  EXPECT_TRUE(logs.contains("🔄 System audio stream failed; reopening on the default output"));

  stop_system_audio();
  f.rt.poll();
  EXPECT_TRUE(logs.contains("Received stop signal for system audio polling task"));
}

TEST(SystemAudioPoller, LooksAgainAfterTheLongestPark) {
  fakes::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.start().ok());
  f.rt.poll();
  f.host->add_output({.endpoint = "usb", .name = "USB Headset"});
  f.host->set_default_output("usb");
  // The output check runs on a blocking thread; only the park's end lets the poller see it.
  ASSERT_TRUE(f.step_until([&] { return f.host->streams().size() == 2; }));
  EXPECT_TRUE(
      logs.contains("🔄 Default output changed: fake:spk -> fake:usb; system audio follows"));
}

TEST(SystemAudioPoller, ZeroRateUses48000) {
  fakes::LogCapture logs;
  Fixture f({0, 2, SampleFormat::I16});
  ASSERT_TRUE(f.start().ok());
  EXPECT_TRUE(logs.contains("System audio resampler: 48000Hz -> 16000Hz"));
}

TEST(SystemAudioPoller, ASecondStartWhileRunningIsANoOp) {
  fakes::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.start().ok());
  ASSERT_TRUE(f.start().ok());
  EXPECT_TRUE(logs.contains("System audio already running (poller active)"));
  EXPECT_EQ(f.host->streams().size(), 1u);
  EXPECT_EQ(logs.count("Creating new system audio source"), 1u);
}

TEST(SystemAudioPoller, AStopSlotWhosePollerIsGoneCountsAsEmpty) {
  fakes::LogCapture logs;
  Fixture f;
  {
    // A poller that ended without the stop step (its runtime discarded the task).
    auto [tx, rx] = poller_stop_channel();
    poller_stop_slot().put(std::move(tx));
  }
  ASSERT_TRUE(f.start().ok());
  EXPECT_FALSE(logs.contains("System audio already running"));
  EXPECT_EQ(f.host->streams().size(), 1u);
  EXPECT_TRUE(poller_stop_slot().active());
}

TEST(SystemAudioPoller, DroppingTheStopSenderLeavesThePollerRunning) {
  Fixture f;
  ASSERT_TRUE(f.start().ok());
  poller_stop_slot().take();  // dropped without a message
  f.rt.poll();
  const std::vector<float> block(3072, 0.1f);
  f.host->last_stream()->deliver(std::span<const float>(block));
  f.step();  // the poll interval
  EXPECT_EQ(f.sender->chunks().size(), 1u);
  EXPECT_FALSE(f.host->last_stream()->dropped());
  // Only the runtime shutting down ends it now, discarding the task.
  f.rt.shutdown(0ms);
}

TEST(SystemAudioPoller, LogsOnlyTheFirstSendFailure) {
  fakes::LogCapture logs;
  Fixture f;
  f.sender->fail_with(ChunkSendError::Full);
  ASSERT_TRUE(f.start().ok());
  const std::vector<float> block(3 * 3072, 0.1f);
  f.host->last_stream()->deliver(std::span<const float>(block));
  f.rt.poll();
  EXPECT_EQ(logs.count("❌ Failed to send system audio chunk: Full(..) (1024 samples)"), 1u);
  EXPECT_EQ(logs.count("Failed to send system audio chunk"), 1u);
  EXPECT_FALSE(logs.contains("SYSTEM AUDIO CHANNEL RECEIVER DROPPED"));
}

TEST(SystemAudioPoller, StartFailuresAreTheErrorTexts) {
  Fixture f;
  f.host->set_default_output(std::nullopt);
  auto started = f.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Audio device not found");
  EXPECT_FALSE(poller_stop_slot().active());
}

TEST(SystemAudioPoller, ReopensAFailedStreamAndRetriesUntilAnOutputIsBack) {
  fakes::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.start().ok());
  f.rt.poll();
  f.host->set_default_output(std::nullopt);
  f.host->last_stream()->fail("Connection terminated");  // the server went away
  ASSERT_TRUE(f.step_until(
      [&] { return logs.contains("⚠️ System audio could not be reopened (attempt 1)"); }));
  EXPECT_TRUE(logs.contains("🔄 System audio stream failed; reopening on the default output"));
  EXPECT_TRUE(f.host->streams()[0]->dropped());
  f.host->set_default_output("spk");
  ASSERT_TRUE(f.step_until([&] { return f.host->streams().size() == 2; }));
  ASSERT_TRUE(f.step_until([&] { return logs.contains("✅ System audio reopened on fake:spk"); }));
  const std::vector<float> block(3072, 0.1f);
  ASSERT_TRUE(f.host->last_stream()->deliver(std::span<const float>(block)));
  f.step();
  EXPECT_EQ(f.sender->chunks().size(), 1u);
}

// A host that passes on the server's change notices is asked only when one came, and the
// switch follows at once; without notices the poller asks every check interval.
TEST(SystemAudioPoller, FollowsTheDefaultOutput) {
  for (const bool notices : {false, true}) {
    SCOPED_TRACE(notices ? "with change notices" : "asking every interval");
    fakes::LogCapture logs;
    Fixture f;
    f.host->set_output_notices(notices);
    f.host->add_output({.endpoint = "usb",
                        .name = "USB Headset",
                        .output_config = StreamConfig{44100, 2, SampleFormat::I16}});
    ASSERT_TRUE(f.start().ok());
    // The first check, which also sets up the watch.
    const int opened_with = f.host->default_output_queries();
    ASSERT_TRUE(f.step_until([&] { return f.host->default_output_queries() > opened_with; }));
    f.step();
    const int asked = f.host->default_output_queries();
    f.step(3 * kOutputCheckInterval);
    f.step(kSystemAudioPollInterval);
    f.step(kSystemAudioPollInterval);
    if (notices) {
      EXPECT_EQ(f.host->default_output_queries(), asked);
    } else {
      ASSERT_TRUE(f.step_until([&] { return f.host->default_output_queries() > asked; }));
    }
    const auto changed_at = f.clock.now();
    f.host->set_default_output("usb");
    ASSERT_TRUE(f.step_until([&] { return f.host->streams().size() == 2; }));
    if (notices) {
      EXPECT_LT(f.clock.now() - changed_at, kOutputCheckInterval);
    }
    ASSERT_TRUE(f.step_until([&] { return f.host->streams()[0]->dropped(); }));
    EXPECT_TRUE(
        logs.contains("🔄 Default output changed: fake:spk -> fake:usb; system audio follows"));
    EXPECT_TRUE(logs.contains("System audio resampler: 44100Hz -> 16000Hz"));
    EXPECT_TRUE(logs.contains("System audio on fake:usb joins the previous output's time"));
    auto usb = f.host->last_stream();
    EXPECT_EQ(usb->endpoint, "usb");
    const std::vector<std::int16_t> block(2 * 4096, 3000);
    ASSERT_TRUE(usb->deliver(std::span<const std::int16_t>(block)));
    f.step();
    EXPECT_FALSE(f.sender->chunks().empty());
  }
}

// With the host's change notices, each step of a switch wakes the parked poller: the notice, the
// finished check and the finished reopen. No virtual time passes from the change to the new
// loopback taking over, so none of the line played across it waits for a look of the poller.
TEST(SystemAudioPoller, ASwitchOfOutputGoesOnWithoutWaitingForALook) {
  fakes::LogCapture logs;
  Fixture f;
  f.host->set_output_notices(true);
  f.host->add_output({.endpoint = "usb", .name = "USB Headset"});
  // Only the runtime's ready work runs; the device calls finish on real blocking threads.
  auto poll_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      f.rt.poll();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  ASSERT_TRUE(f.start().ok());
  const int opened_with = f.host->default_output_queries();
  ASSERT_TRUE(poll_until([&] { return f.host->default_output_queries() > opened_with; }));
  f.rt.poll();
  const auto changed_at = f.clock.now();
  f.host->set_default_output("usb");
  ASSERT_TRUE(poll_until([&] {
    return f.host->streams().size() == 2 && f.host->streams()[0]->dropped() &&
           logs.contains("System audio on fake:usb joins the previous output's time");
  }));
  EXPECT_EQ(f.clock.now(), changed_at);
  EXPECT_TRUE(
      logs.contains("🔄 Default output changed: fake:spk -> fake:usb; system audio follows"));
}

// At a switch of output the old loopback's unsent samples and what the new one buffered while it
// was opened end at the same moment. Beyond what the old one held, the new one's oldest samples
// cover time already sent and are skipped; short of it, the old one's samples up to the new one's
// first go out before it (at one rate), so the system lane neither repeats nor skips time.
TEST(SystemAudioPoller, AReopenJoinsThePreviousOutputsTime) {
  struct Case {
    const char* name;
    StreamConfig fresh;
    std::size_t old_held;        // samples the old loopback still held, at 48 kHz
    std::size_t fresh_buffered;  // frames the new one buffered while it was opened
    std::size_t kept;            // of those, what stays
    std::size_t carried;         // of the old one's, what goes out first
  };
  const Case cases[] = {
      {"100 ms buffered, 20 ms held", {48000, 1, SampleFormat::F32}, 960, 4800, 960, 0},
      {"another rate and layout", {44100, 2, SampleFormat::I16}, 960, 4410, 882, 0},
      {"less buffered than held: the old one fills up to the new one's start",
       {48000, 1, SampleFormat::F32},
       960,
       500,
       500,
       460},
      {"nothing buffered yet: all the old one held goes first",
       {48000, 1, SampleFormat::F32},
       960,
       0,
       0,
       960},
      {"less buffered than held at another rate: that time is skipped",
       {44100, 1, SampleFormat::F32},
       960,
       300,
       300,
       0},
      {"nothing held: the new one starts now", {48000, 1, SampleFormat::F32}, 0, 4800, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host->add_output({.endpoint = "usb", .name = "USB Headset", .output_config = c.fresh});
    auto old = SystemAudioSource::start(*f.host, 0);
    ASSERT_TRUE(old.ok());
    const std::vector<float> held(c.old_held, 0.1f);
    ASSERT_TRUE(f.host->last_stream()->deliver(std::span<const float>(held)));
    f.host->set_default_output("usb");
    auto fresh = SystemAudioSource::start(*f.host, 0);
    ASSERT_TRUE(fresh.ok());
    auto deliver_fresh = [&](std::size_t frames) {
      if (c.fresh.sample_format == SampleFormat::F32) {
        const std::vector<float> buffered(frames * c.fresh.channels, 0.2f);
        return f.host->last_stream()->deliver(std::span<const float>(buffered));
      }
      const std::vector<std::int16_t> buffered(frames * c.fresh.channels, 3000);
      return f.host->last_stream()->deliver(std::span<const std::int16_t>(buffered));
    };
    ASSERT_TRUE(deliver_fresh(c.fresh_buffered));
    auto resampler = create_system_audio_resampler({});
    ASSERT_TRUE(resampler.ok());
    SystemAudioDrain drain(std::move(resampler).value(), f.sender);
    const std::size_t block = drain.needed();
    const auto joined = drain.splice(*old.value(), *fresh.value());
    EXPECT_EQ(joined.skipped, c.fresh_buffered - c.kept);
    EXPECT_EQ(joined.carried, c.carried);
    EXPECT_EQ(fresh.value()->available(), c.kept);
    EXPECT_EQ(old.value()->available(), c.old_held - c.carried);
    // What was carried over makes up the first block with the new one's samples.
    EXPECT_EQ(drain.needed(), block - c.carried);
    ASSERT_TRUE(deliver_fresh(drain.needed() - c.kept));
    EXPECT_TRUE(drain.drain(*fresh.value()));
    EXPECT_EQ(f.sender->chunks().size(), 1u);
    EXPECT_EQ(fresh.value()->available(), 0u);
    EXPECT_EQ(drain.needed(), block);
  }
}

// A poller that falls behind loses the oldest room, never grows the buffer, and says so at most
// once per 30 s.
TEST(SystemAudioPoller, CountsAndThrottlesOverflows) {
  fakes::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.start().ok());
  const std::vector<float> block(48000 * 5 + 10000, 0.1f);
  ASSERT_TRUE(f.host->last_stream()->deliver(std::span<const float>(block)));
  f.rt.poll();
  EXPECT_EQ(logs.count("⚠️ System audio buffer full: 10000 samples dropped so far"), 1u);
  ASSERT_TRUE(f.host->last_stream()->deliver(std::span<const float>(block)));
  f.step();
  EXPECT_EQ(logs.count("System audio buffer full"), 1u);
  f.step(30s);
  // 384 samples were still waiting for a full block when the second burst came.
  EXPECT_EQ(logs.count("⚠️ System audio buffer full: 20384 samples dropped so far"), 1u);
}

}  // namespace
}  // namespace desktop::audio::manager::system_audio
