#include "audio/manager/microphone/callback.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio/recording_bus.h"
#include "fakes/log_capture.h"

namespace desktop::audio::manager::microphone {
namespace {

using records::MicrophonePermissionLost;

// The callback's notices are reported as the capture's consumer reports them, the throttles as
// a new session finds them.
struct Fixture {
  explicit Fixture(std::uint32_t rate = 48000, std::uint16_t channels = 1)
      : callback(sender, active, channels, FftResampler::create(rate, 16000, 1024).value(), rate) {
    reset_occurrence_counters();
    sender->on_notice([bus = bus](const ChunkNotice& n) { report_notice(n, *bus); });
  }
  std::shared_ptr<testing::RecordingBus> bus = std::make_shared<testing::RecordingBus>();
  std::shared_ptr<testing::RecordingChunkSender> sender =
      std::make_shared<testing::RecordingChunkSender>();
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  MicCallback callback;
};

TEST(MicCallback, ConvertsEachSampleTypeAndDeinterleaves) {
  {
    Fixture f(48000, 2);
    const std::int16_t block[] = {-32768, 32767, 0, 16384};
    f.callback(std::span<const std::int16_t>(block));
    EXPECT_EQ(f.callback.channel_buffer(0), (std::vector<float>{-1.0f, 0.0f}));
    EXPECT_EQ(f.callback.channel_buffer(1), (std::vector<float>{32767.0f / 32768.0f, 0.5f}));
  }
  {
    Fixture f(48000, 2);
    const std::uint16_t block[] = {0, 32768, 65535, 49152};
    f.callback(std::span<const std::uint16_t>(block));
    EXPECT_EQ(f.callback.channel_buffer(0), (std::vector<float>{-1.0f, 65535.0f / 32768.0f - 1}));
    EXPECT_EQ(f.callback.channel_buffer(1), (std::vector<float>{0.0f, 0.5f}));
  }
  {
    Fixture f(48000, 3);
    // 7 samples on 3 channels: two whole frames, the stray sample is not a frame
    const float block[] = {0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f, 0.9f};
    f.callback(std::span<const float>(block));
    EXPECT_EQ(f.callback.channel_buffer(0), (std::vector<float>{0.1f, -0.1f}));
    EXPECT_EQ(f.callback.channel_buffer(2), (std::vector<float>{0.3f, -0.3f}));
    EXPECT_EQ(f.callback.block_size(), 2u);
  }
}

TEST(MicCallback, PublishesPermissionLostOnThe102ndSilentCallback) {
  fakes::LogCapture logs;
  Fixture f;
  const std::vector<float> silent(480, 5e-5f), loud(480, 0.2f);
  for (int i = 0; i < 101; ++i) f.callback(std::span<const float>(silent));
  EXPECT_EQ(f.bus->count<MicrophonePermissionLost>(), 0u);
  f.callback(std::span<const float>(silent));
  EXPECT_EQ(f.bus->count<MicrophonePermissionLost>(), 1u);
  EXPECT_TRUE(logs.contains("possible permission loss (101 consecutive silent callbacks)",
                            log::Level::Warn));
  EXPECT_EQ(f.callback.silent_callbacks(), 0u);

  // One loud callback starts the count again.
  for (int i = 0; i < 101; ++i) f.callback(std::span<const float>(silent));
  f.callback(std::span<const float>(loud));
  f.callback(std::span<const float>(silent));
  EXPECT_EQ(f.bus->count<MicrophonePermissionLost>(), 1u);

  // A peak of exactly the threshold is not silent; NaN does not raise the peak.
  Fixture g;
  const std::vector<float> edge(480, 1e-4f);
  const std::vector<float> nan(480, std::numeric_limits<float>::quiet_NaN());
  for (int i = 0; i < 150; ++i) g.callback(std::span<const float>(edge));
  EXPECT_EQ(g.bus->count<MicrophonePermissionLost>(), 0u);
  for (int i = 0; i < 204; ++i) g.callback(std::span<const float>(nan));
  EXPECT_EQ(g.bus->count<MicrophonePermissionLost>(), 2u);
}

// A microphone silent for minutes reports every 1.02 s; each report is an event, but the log
// has a line only at the 1st, 2nd, 4th, 8th … report, and a new session starts over.
TEST(MicCallback, ProlongedSilenceKeepsPublishingWhileItsLineIsThrottled) {
  fakes::LogCapture logs;
  Fixture f;
  const std::vector<float> silent(480, 0.0f);
  const std::string line = "possible permission loss (101 consecutive silent callbacks)";
  for (int report = 1; report <= 20; ++report) {
    for (int i = 0; i < 102; ++i) f.callback(std::span<const float>(silent));
    ASSERT_EQ(f.bus->count<MicrophonePermissionLost>(), std::size_t(report));
  }
  EXPECT_EQ(logs.count(line, log::Level::Warn), 5u);  // reports 1, 2, 4, 8, 16

  Fixture next;
  for (int i = 0; i < 102; ++i) next.callback(std::span<const float>(silent));
  EXPECT_EQ(logs.count(line, log::Level::Warn), 6u);
}

// The server picks the block size: the rule counts 10 ms of frames as one callback, so the
// event never comes before 1.02 s of silence.
TEST(MicCallback, SilenceIsCountedInTimeWhateverTheBlockSize) {
  struct Case {
    std::size_t frames;       // per block, at 48 kHz
    int blocks_before_event;  // silent blocks that still publish nothing
    std::uint32_t logged;     // the count in the warning, in 10 ms callbacks
  };
  for (const Case c :
       {Case{240, 203, 101}, Case{480, 101, 101}, Case{1000, 48, 100}, Case{4800, 10, 100}}) {
    fakes::LogCapture logs;
    Fixture f;
    const std::vector<float> silent(c.frames, 0.0f);
    for (int i = 0; i < c.blocks_before_event; ++i) f.callback(std::span<const float>(silent));
    EXPECT_EQ(f.bus->count<MicrophonePermissionLost>(), 0u) << c.frames;
    f.callback(std::span<const float>(silent));
    EXPECT_EQ(f.bus->count<MicrophonePermissionLost>(), 1u) << c.frames;
    EXPECT_TRUE(logs.contains(
        fmt::format("possible permission loss ({} consecutive silent callbacks)", c.logged)))
        << c.frames;
  }
}

TEST(MicCallback, TakesEveryFullChunkAndKeepsTheRest) {
  fakes::LogCapture logs;
  Fixture f;  // 48 kHz: 3072 input frames per chunk
  ASSERT_EQ(f.callback.input_chunk(), 3072u);
  const std::vector<float> block(480, 0.25f);
  for (int i = 0; i < 6; ++i) f.callback(std::span<const float>(block));
  EXPECT_TRUE(f.sender->chunks().empty());
  f.callback(std::span<const float>(block));
  ASSERT_EQ(f.sender->chunks().size(), 1u);
  EXPECT_EQ(f.sender->chunks()[0].size(), 1024u);
  EXPECT_EQ(f.callback.channel_buffer(0).size(), 288u);
  EXPECT_TRUE(logs.contains("Detected block size: 480"));

  // A device block larger than a chunk must not pile up: all full chunks go out at once.
  Fixture big;
  const std::vector<float> large(10000, 0.25f);
  for (int i = 0; i < 5; ++i) big.callback(std::span<const float>(large));
  EXPECT_EQ(big.sender->chunks().size(), 16u);  // 50000 / 3072
  EXPECT_EQ(big.callback.channel_buffer(0).size(), 50000u - 16u * 3072u);
}

TEST(MicCallback, AveragesChannelsAndWarnsOncePerProcess) {
  fakes::LogCapture logs;
  for (int stream = 0; stream < 2; ++stream) {
    Fixture f(16000, 2);  // same rate: the resampler passes samples through
    std::vector<float> block;
    for (int i = 0; i < 1024; ++i) {
      block.push_back(0.5f);
      block.push_back(0.1f);
    }
    f.callback(std::span<const float>(block));
    const auto chunks = f.sender->chunks();
    ASSERT_EQ(chunks.size(), 1u);
    for (float s : chunks[0]) ASSERT_FLOAT_EQ(s, 0.3f);
  }
  EXPECT_EQ(logs.count("Warning: input had 2 channels; downmixing to mono", log::Level::Error), 1u);
}

TEST(MicCallback, LogsOnlyTheFirstSendFailureOfAStream) {
  fakes::LogCapture logs;
  Fixture f(16000, 1);
  const std::vector<float> block(1024, 0.25f);
  f.sender->fail_with(ChunkSendError::Full);
  f.callback(std::span<const float>(block));
  f.callback(std::span<const float>(block));
  f.sender->fail_with(ChunkSendError::Closed);
  f.callback(std::span<const float>(block));
  EXPECT_EQ(logs.count("❌ Failed to send mic audio chunk: Full(..) (chunk size: 1024)"), 1u);
  EXPECT_EQ(logs.count("Failed to send mic audio chunk"), 1u);
  EXPECT_FALSE(logs.contains("MIC CHANNEL RECEIVER DROPPED"));

  // A closed queue has no consumer left to tell.
  Fixture g(16000, 1);
  g.sender->fail_with(ChunkSendError::Closed);
  g.callback(std::span<const float>(block));
  EXPECT_FALSE(logs.contains("Closed(..)"));
}

// After a stall the device hands over up to 200 ms at once; the buffers were sized for it.
TEST(MicCallback, ALongBlockAfterAStallDoesNotReallocateTheBuffer) {
  Fixture f;  // 48 kHz
  const std::vector<float> small(480, 0.25f), stalled(9600, 0.25f);
  for (int i = 0; i < 6; ++i) f.callback(std::span<const float>(small));  // 2880 frames held
  const float* before = f.callback.channel_buffer(0).data();
  f.callback(std::span<const float>(stalled));
  EXPECT_EQ(f.callback.channel_buffer(0).data(), before);
  EXPECT_EQ(f.sender->chunks().size(), 4u);  // 12480 / 3072
}

TEST(MicCallback, DoesNothingOnceDeactivated) {
  Fixture f(16000, 1);
  f.active->store(false);
  const std::vector<float> silent(1024, 0.0f);
  for (int i = 0; i < 300; ++i) f.callback(std::span<const float>(silent));
  EXPECT_TRUE(f.callback.channel_buffer(0).empty());
  EXPECT_EQ(f.callback.silent_callbacks(), 0u);
  EXPECT_TRUE(f.sender->chunks().empty());
  EXPECT_EQ(f.bus->count<MicrophonePermissionLost>(), 0u);
}

}  // namespace
}  // namespace desktop::audio::manager::microphone
