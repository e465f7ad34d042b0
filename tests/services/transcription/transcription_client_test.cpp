/*
 * Drives a transcription client through its calls and checks what it returns, logs, publishes,
 * counts and hands to the speech connection. Samples given to send_audio wait in a queue and reach
 * the scripted service when the runtime runs, so a test has to poll, or call audio(), before it
 * looks at chunks or counters. Time is virtual: the chat time-out, the failed connection cycles
 * and the pause between queue warnings pass when a test advances the clock. A running client
 * refuses a second start, so tests that go through several modes stop it in between.
 */
#include "services/transcription/transcription_client.h"

#include <vector>

#include "services/transcription/stats.h"
#include "transcription_fixture.h"

namespace desktop::services::transcription {
namespace {

using namespace std::chrono_literals;
using Kind = TranscriptionClientError::Kind;

// The bytes expected on the wire: 16-bit samples, low byte first.
std::vector<std::uint8_t> le(std::initializer_list<std::int16_t> values) {
  std::vector<std::uint8_t> out;
  for (auto v : values) {
    // Going through the unsigned type gives a negative sample its two's complement bits: -16383
    // becomes 0xC001 and is stored as 01 C0.
    auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

using Client = ClientFixture;

// Before a start, sending is an error but stopping is not: it succeeds without a log line or an
// event.
TEST_F(Client, BeforeTheFirstStart) {
  EXPECT_FALSE(client.is_running());
  EXPECT_FALSE(client.stored_config());
  const float frame[] = {0.1f, 0.2f};
  EXPECT_EQ(client.send_audio(frame).error().kind(), Kind::NotInitialized);
  EXPECT_TRUE(stop().ok());
  EXPECT_FALSE(logs.contains("Stopping transcription client"));
  EXPECT_TRUE(bus->take().empty());
}

TEST_F(Client, ConvertsClampedAndTruncated) {
  ASSERT_TRUE(start().ok());
  // Scaling is by 32767 and cuts toward zero: 0.5 gives 16383.5 and so 16383, where rounding would
  // give 16384. 1.5 is clamped to 1.0 first, and NaN becomes silence. Six samples make whole
  // pairs, so notes mode holds none back.
  const float samples[] = {1.5f, 1.0f, 0.5f, -0.5f, -1.0f, NAN};
  ASSERT_TRUE(client.send_audio(samples).ok());
  auto chunks = audio();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], le({32767, 32767, 16383, -16383, -32767, 0}));
}

TEST_F(Client, StartStopAndStoredConfig) {
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(client.is_running());
  auto second = run(client.start(config(TranscriptionMode::Chat)));
  EXPECT_EQ(second.error().display(), "Transcription client is already running");
  // The refused start asked for Chat; the stored config must still be the running one.
  EXPECT_EQ(client.stored_config()->mode, TranscriptionMode::Notes);

  // Clears what the start published, so the disconnect counted below can come from the stop alone.
  bus->take();
  EXPECT_TRUE(stop().ok());
  EXPECT_FALSE(client.is_running());
  EXPECT_EQ(client.stored_config(), config(TranscriptionMode::Notes));
  EXPECT_TRUE(logs.contains("✅ Transcription client stopped"));
  EXPECT_EQ(bus->of<records::TranscriptionDisconnected>().size(), 1u);  // stop's own

  auto cfg = config(TranscriptionMode::Notes);
  cfg.use_default_endpoint = true;
  auto refused = run(client.start(cfg));
  EXPECT_EQ(refused.error().display(),
            "Invalid configuration: use_default_endpoint is not supported");
  EXPECT_FALSE(client.is_running());
}

// Which start arms the chat inactivity time-out.
TEST_F(Client, TimeoutArmedInChatModeOnly) {
  for (auto mode : {TranscriptionMode::Notes, TranscriptionMode::Voice, TranscriptionMode::Chat}) {
    SCOPED_TRACE(std::string(mode_name(mode)));
    logs.clear();
    ASSERT_TRUE(start(mode).ok());
    EXPECT_EQ(logs.contains("🕐 Starting chat mode timeout checker (15 seconds)"),
              mode == TranscriptionMode::Chat);
    ASSERT_TRUE(stop().ok());
  }
}

// The steps fit a check every five seconds: at 15 s the idle time equals the limit and does not
// count, at 19.9 s no check has come since, and the one at 20 s fires.
TEST_F(Client, ChatTimeoutFifteenToTwentySecondsAfterActivity) {
  ASSERT_TRUE(start(TranscriptionMode::Chat).ok());
  clock->advance(15s);  // a tick finds exactly 15 s: not more than the time-out
  EXPECT_EQ(timeouts, 0);
  clock->advance(4900ms);
  EXPECT_EQ(timeouts, 0);
  clock->advance(100ms);
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(logs.contains("🕐 Chat mode 15-second timeout - stopping capture", log::Level::Info));
  // The callback runs once per time-out, not again at later checks.
  clock->advance(30s);
  EXPECT_EQ(timeouts, 1);
}

TEST_F(Client, ChatCheckerEndsWhenTheModeLeavesChat) {
  ASSERT_TRUE(start(TranscriptionMode::Chat).ok());
  // The client asks for the mode through a callback that reads this flag, so changing it takes
  // effect without a restart.
  chat_mode = false;
  clock->advance(60s);
  EXPECT_EQ(timeouts, 0);
  EXPECT_TRUE(logs.contains("🕐 Chat timeout checker stopping - no longer in chat mode"));
}

// A start whose client cannot be built leaves the client stopped, so a retry can stream.
TEST_F(Client, FailedStartIsRetried) {
  speech->refuse_builds(1, "bad address");
  auto failed = start();
  EXPECT_EQ(failed.error().display(),
            "Failed to connect to Deepgram: Failed to create Deepgram client with base URL and "
            "token: bad address");
  EXPECT_FALSE(client.is_running());
  // The config is stored even though the start failed.
  EXPECT_TRUE(client.stored_config());

  ASSERT_TRUE(start().ok());
  EXPECT_EQ(speech->connections(), 1u);
  const float frame[] = {0.5f, -0.5f};
  EXPECT_TRUE(client.send_audio(frame).ok());
  EXPECT_EQ(audio().size(), 1u);
}

// One send and its outcome. An empty error means the send is accepted; counted is compared as a
// whole, so a counter that a row leaves out must be zero.
struct SendCase {
  const char* name;
  TranscriptionMode mode;
  bool connected;
  std::optional<Kind> error;
  stats::Counters counted;
};

TEST_F(Client, SendOutcomes) {
  const SendCase cases[] = {
      {"notes, the task gave up",
       TranscriptionMode::Notes,
       false,
       Kind::NotInitialized,
       {.send_errors = 1}},
      {"chat, the task gave up", TranscriptionMode::Chat, false, Kind::NotInitialized, {}},
      {"notes, accepted", TranscriptionMode::Notes, true, std::nullopt, {.tx_bytes = 8}},
      {"voice, accepted", TranscriptionMode::Voice, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.connected) speech->fail_opens(10);
    ASSERT_TRUE(start(c.mode).ok());
    if (!c.connected) clock->advance(200s);  // ten failed cycles empty the slot
    // Counting begins after the start and the failed cycles, so the counters cover this one send.
    stats::begin_session();
    const float frame[] = {0.1f, 0.2f, 0.3f, 0.4f};
    auto r = client.send_audio(frame);
    rt.poll();  // the connection takes it
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional(r.error().kind()), c.error);
    // Notes mode alone is counted: four samples of two bytes give tx_bytes 8, while the same send
    // in voice mode leaves every counter at zero.
    EXPECT_EQ(stats::peek(), c.counted);
    ASSERT_TRUE(stop().ok());
    clock->advance(30s);
  }
}

// Chunk n carries n in its first sample, so a test can tell which ones arrived.
std::vector<float> numbered(std::size_t n) {
  // The second sample completes a stereo pair, so notes mode holds nothing back and each chunk is
  // 4 bytes long.
  return {float(n) / 32767.0f, 0.0f};
}
// Reverses numbered() from the first sample's bytes, low byte first: 03 01 reads as 3 + 256 = 259.
std::size_t number_of(const platform::SpeechChunk& chunk) {
  return std::size_t(chunk.at(0)) | std::size_t(chunk.at(1)) << 8;
}

// A full queue makes room by dropping its oldest chunks; the loss is counted in one line when the
// queue is next read, and again no sooner than five seconds later.
TEST_F(Client, AFullQueueDropsTheOldestAndCountsThem) {
  ASSERT_TRUE(start().ok());
  stats::begin_session();
  // Nothing polls inside this loop, so the queue is not read while it fills. The three sends
  // beyond its capacity still succeed, at the cost of chunks 0, 1 and 2.
  for (std::size_t i = 0; i < AUDIO_QUEUE_CAPACITY + 3; ++i)
    ASSERT_TRUE(client.send_audio(numbered(i)).ok());
  auto warnings = [&] { return logs.count("⚠️ Audio queue full - dropped the oldest"); };
  EXPECT_EQ(warnings(), 0u);
  auto chunks = audio();
  ASSERT_EQ(chunks.size(), AUDIO_QUEUE_CAPACITY);
  EXPECT_EQ(number_of(chunks.front()), 3u);
  EXPECT_EQ(number_of(chunks.back()), AUDIO_QUEUE_CAPACITY + 2);
  EXPECT_TRUE(
      logs.contains("⚠️ Audio queue full - dropped the oldest 3 audio chunks (0.0 s of audio)",
                    log::Level::Warn));
  EXPECT_EQ(stats::peek().dropped, 3u);
  EXPECT_EQ(stats::peek().tx_bytes, AUDIO_QUEUE_CAPACITY * 4);  // what the connection took

  // One send over capacity loses one chunk, but the queue is read 4999 ms after the first warning,
  // too early for another line.
  for (std::size_t i = 0; i < AUDIO_QUEUE_CAPACITY + 1; ++i)
    ASSERT_TRUE(client.send_audio(numbered(i)).ok());
  clock->advance(4999ms);
  audio();
  EXPECT_EQ(warnings(), 1u);
  // A second single loss. One millisecond later the five seconds are over, and the new line
  // reports both losses together: 1 + 1 = 2.
  for (std::size_t i = 0; i < AUDIO_QUEUE_CAPACITY + 1; ++i)
    ASSERT_TRUE(client.send_audio(numbered(i)).ok());
  clock->advance(1ms);
  audio();
  EXPECT_EQ(warnings(), 2u);
  EXPECT_TRUE(logs.contains("dropped the oldest 2 audio chunks"));
}

// An odd notes buffer keeps its last sample for the next one, so the pairs stay aligned; the
// report is logged once per start.
TEST_F(Client, OddNotesBufferCarriesItsLastSample) {
  ASSERT_TRUE(start().ok());
  const float three[] = {0.5f, -0.5f, 1.0f};
  const float one[] = {-1.0f};
  // Sends the first two samples and keeps 1.0. The next call puts it in front of its own three,
  // which makes four samples and leaves nothing over.
  ASSERT_TRUE(client.send_audio(three).ok());
  ASSERT_TRUE(client.send_audio(three).ok());
  ASSERT_TRUE(client.send_audio(one).ok());  // waits for its partner
  ASSERT_TRUE(client.send_audio(one).ok());
  auto chunks = audio();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], le({16383, -16383}));
  EXPECT_EQ(chunks[1], le({32767, 16383, -16383, 32767}));
  EXPECT_EQ(chunks[2], le({-32767, -32767}));
  // The first three-sample buffer causes this line: 3 samples of 2 bytes. The odd buffers after it
  // add none.
  EXPECT_EQ(logs.count("🚨 misaligned Deepgram send: 6 bytes is not a whole number of stereo pairs"),
            1u);

  ASSERT_TRUE(stop().ok());
  clock->advance(30s);
  ASSERT_TRUE(start(TranscriptionMode::Voice).ok());
  ASSERT_TRUE(client.send_audio(three).ok());  // mono: sent whole, never reported
  EXPECT_EQ(audio().back().size(), 6u);
  EXPECT_EQ(logs.count("misaligned Deepgram send"), 1u);
}

}  // namespace
}  // namespace desktop::services::transcription
