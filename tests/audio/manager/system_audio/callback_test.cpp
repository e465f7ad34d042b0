#include "audio/manager/system_audio/callback.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "audio/recording_bus.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"

namespace desktop::audio::manager::system_audio {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioHost;

struct Fixture {
  explicit Fixture(StreamConfig config = {48000, 1, SampleFormat::F32}) {
    host->add_output({.endpoint = "spk", .name = "Speakers", .output_config = config});
    host->set_default_output("spk");
  }
  ~Fixture() {
    stop_system_audio();
    io.run();
  }
  Status start() { return start_system_audio(*host, sender, bus, io.get_executor()); }

  boost::asio::io_context io;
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
  f.io.poll();  // runs the poller until it waits for more samples
  const auto chunks = f.sender->chunks();
  ASSERT_EQ(chunks.size(), 3u);  // 3 × 3072 input samples; 784 wait for more
  EXPECT_EQ(chunks[0].size(), 1024u);

  stop_system_audio();
  f.io.run();
  EXPECT_TRUE(logs.contains("Received stop signal for system audio polling task"));
  EXPECT_TRUE(logs.contains("System audio polling task ended"));
  EXPECT_EQ(logs.count("Stopping Windows system audio capture"), 1u);
  EXPECT_TRUE(f.host->last_stream()->dropped());
  EXPECT_FALSE(poller_stop_slot().active());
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
  f.io.poll();
  const std::vector<float> block(3072, 0.1f);
  f.host->last_stream()->deliver(std::span<const float>(block));
  f.io.run_one();  // the poll timer
  f.io.poll();
  EXPECT_EQ(f.sender->chunks().size(), 1u);
  EXPECT_FALSE(f.host->last_stream()->dropped());
  // Only the runtime shutting down ends it now, discarding the task.
  f.io.stop();
}

TEST(SystemAudioPoller, LogsOnlyTheFirstSendFailure) {
  fakes::LogCapture logs;
  Fixture f;
  f.sender->fail_with(ChunkSendError::Full);
  ASSERT_TRUE(f.start().ok());
  const std::vector<float> block(3 * 3072, 0.1f);
  f.host->last_stream()->deliver(std::span<const float>(block));
  f.io.poll();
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

}  // namespace
}  // namespace desktop::audio::manager::system_audio
