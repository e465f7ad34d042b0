#include "services/transcription/deepgram_connection.h"

#include <vector>

#include "transcription_fixture.h"

namespace desktop::services::transcription {
namespace {

using namespace std::chrono_literals;
using platform::NovaMessage;

using StreamTask = ClientFixture;

std::vector<std::uint32_t> attempts(RecordingBus& bus) {
  std::vector<std::uint32_t> out;
  for (const auto& e : bus.of<event_bus::TranscriptionReconnecting>()) out.push_back(e.attempt);
  return out;
}

TEST_F(StreamTask, TenFailuresGiveUpAfter152Seconds) {
  speech->fail_opens(10);
  auto t0 = clock->now();
  ASSERT_TRUE(start().ok());
  clock->advance(151s);
  EXPECT_TRUE(bus->of<event_bus::TranscriptionError>().empty());
  clock->advance(1s);
  EXPECT_EQ(attempts(*bus), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto errors = bus->of<event_bus::TranscriptionError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Failed to reconnect after 10 attempts");
  EXPECT_TRUE(std::holds_alternative<event_bus::TranscriptionDisconnected>(bus->take().back()));
  EXPECT_EQ(speech->opens().size(), 10u);
  EXPECT_EQ(clock->now() - t0, 152s);
  EXPECT_TRUE(
      logs.contains("❌ Max reconnection attempts (10) reached after connection failed, giving up"));
  clock->advance(100s);
  EXPECT_EQ(speech->opens().size(), 10u);
}

TEST_F(StreamTask, ASuccessfulOpenResetsTheAttempts) {
  speech->fail_opens(2);
  speech->plan_open({std::nullopt, "0b6e3c1e-6d2a-4a8e-9b51-3f2d8c1a7e90"});
  ASSERT_TRUE(start().ok());
  clock->advance(13s);
  ASSERT_EQ(speech->connections(), 1u);
  auto connected = bus->of<event_bus::TranscriptionConnected>();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].request_id, "0b6e3c1e-6d2a-4a8e-9b51-3f2d8c1a7e90");
  speech->push(platform::SpeechError{"closed with 1011: NET-0001"});
  rt.poll();
  EXPECT_EQ(attempts(*bus), (std::vector<std::uint32_t>{1, 2, 1}));
  EXPECT_TRUE(logs.contains("🔄 stream error. Waiting 5s before reconnection attempt 1/10..."));
  clock->advance(5s);
  EXPECT_EQ(speech->connections(), 2u);
  EXPECT_EQ(bus->of<event_bus::TranscriptionConnected>().back().request_id, "unknown");
}

TEST_F(StreamTask, StopDuringAWaitEndsTheTaskAtOnce) {
  speech->fail_opens(1);
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(stop().ok());
  clock->advance(0s);
  rt.poll();
  EXPECT_TRUE(logs.contains("🛑 Stop signal received - not attempting connection"));
  EXPECT_EQ(bus->of<event_bus::TranscriptionDisconnected>().size(), 2u);  // stop's and the task's
  EXPECT_EQ(speech->opens().size(), 1u);
}

TEST_F(StreamTask, StopWhileStreamingLeavesALaterResultUnhandled) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(stop().ok());
  EXPECT_TRUE(speech->audio_ended());  // the server is told to finish
  speech->push(
      NovaMessage{R"({"channel":{"alternatives":[{"transcript":"late"}]},"is_final":true})"});
  rt.poll();
  EXPECT_TRUE(logs.contains("🛑 Stop signal received - terminating stream"));
  EXPECT_TRUE(bus->of<event_bus::TranscriptionSegment>().empty());
}

TEST_F(StreamTask, StopWhileStreamingAndTheServerEnds) {
  ASSERT_TRUE(start().ok());
  speech->push(NovaMessage{R"({"type":"Metadata"})"});
  rt.poll();
  ASSERT_TRUE(stop().ok());
  speech->end();
  rt.poll();
  EXPECT_TRUE(logs.contains("🏁 Transcription streaming completed (processed 1 responses)"));
  EXPECT_TRUE(logs.contains(
      "🛑 Stop signal received during stream closed gracefully - not reconnecting"));
  EXPECT_TRUE(attempts(*bus).empty());
}

// The old task of a quick stop and start ends at its next step and leaves the new stream alone.
TEST_F(StreamTask, OneLiveStreamAfterStopAndStart) {
  speech->fail_opens(1);
  ASSERT_TRUE(start().ok());  // the first task waits 5 s
  ASSERT_TRUE(stop().ok());
  ASSERT_TRUE(start().ok());
  clock->advance(30s);
  EXPECT_EQ(speech->connections(), 1u);
  EXPECT_EQ(speech->opens().size(), 2u);
  const float frame[] = {0.1f, 0.2f};
  EXPECT_TRUE(client.send_audio(frame).ok());
  EXPECT_EQ(audio().size(), 1u);
}

// What is handed in while the connection is down goes first to the next one, whose offsets count
// from where that first chunk lies in the audio handed in; that trails the wall clock by the
// capture path's delay (half a second here).
TEST_F(StreamTask, AudioHandedInDuringAReconnectGoesFirstAndKeepsItsTime) {
  ASSERT_TRUE(start().ok());
  auto final_at = [](double start) {
    return NovaMessage{fmt::format(
        R"({{"channel":{{"alternatives":[{{"transcript":"hi there","confidence":0.9}}]}},"start":{},"duration":1.0,"is_final":true}})",
        start)};
  };
  auto half_second = [](float level) { return std::vector<float>(16000, level); };
  auto hand_in = [&](double seconds, float level) {
    for (int i = 0; i < int(seconds * 2); ++i) (void)client.send_audio(half_second(level));
  };
  clock->advance(20s);
  hand_in(19.5, 0.1f);
  EXPECT_EQ(audio().size(), 39u);
  speech->push(final_at(19.0));
  speech->push(platform::SpeechError{"lost"});
  rt.poll();
  hand_in(5.0, 0.2f);  // during the wait
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 2u);
  auto resent = audio();
  ASSERT_EQ(resent.size(), 10u);
  const auto level = [](const platform::SpeechChunk& c) { return c.at(0) | c.at(1) << 8; };
  for (const auto& c : resent) EXPECT_EQ(level(c), to_pcm16(0.2f));
  speech->push(final_at(1.0));
  rt.poll();
  auto segments = bus->of<event_bus::TranscriptionSegment>();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_DOUBLE_EQ(segments[0].segment.start, 1700000000.0 + 19.0);
  EXPECT_DOUBLE_EQ(segments[1].segment.start, 1700000000.0 + 19.5 + 1.0);
  EXPECT_FALSE(logs.contains("dropped the oldest"));
}

// A chunk the dropped connection had not taken yet goes to the next one; at the bound the
// oldest audio of the outage gives way, counted in one line when the next connection opens.
// Ten failed cycles still give up, and the queue then refuses audio.
TEST_F(StreamTask, AnOutageLongerThanTheQueueKeepsItsNewestAudio) {
  ASSERT_TRUE(start().ok());
  const std::vector<float> a = {0.25f, 0.0f}, b = {0.5f, 0.0f};
  (void)client.send_audio(a);
  (void)client.send_audio(a);  // the connection takes one; the task holds the other for it
  rt.poll();
  speech->push(platform::SpeechError{"closed with 1011: NET-0001"});
  rt.poll();
  for (std::size_t i = 0; i < AUDIO_QUEUE_CAPACITY + 1; ++i) (void)client.send_audio(b);
  speech->fail_opens(1);
  clock->advance(5s + 8s);
  ASSERT_EQ(speech->connections(), 2u);
  auto resent = audio();
  ASSERT_EQ(resent.size(), AUDIO_QUEUE_CAPACITY + 1);
  const auto level = [](const platform::SpeechChunk& c) { return c.at(0) | c.at(1) << 8; };
  EXPECT_EQ(level(resent.front()), to_pcm16(0.25f));
  EXPECT_EQ(level(resent.back()), to_pcm16(0.5f));
  EXPECT_EQ(logs.count("⚠️ Audio queue full - dropped the oldest 1 audio chunks"), 1u);

  speech->fail_opens(10);
  speech->push(platform::SpeechError{"lost"});
  clock->advance(300s);
  EXPECT_EQ(bus->of<event_bus::TranscriptionError>().size(), 1u);
  EXPECT_EQ(client.send_audio(b).error().kind(), TranscriptionClientError::Kind::NotInitialized);
}

TEST_F(StreamTask, FluxSessionForVoice) {
  ASSERT_TRUE(start(TranscriptionMode::Voice).ok());
  auto opens = speech->opens();
  ASSERT_EQ(opens.size(), 1u);
  auto* flux = std::get_if<platform::FluxSession>(&opens[0].session);
  ASSERT_TRUE(flux);
  EXPECT_EQ(platform::listen_query(*flux),
            "model=flux-general-en&encoding=linear16&sample_rate=16000");
  EXPECT_EQ(platform::listen_query(platform::NovaSession{}),
            "model=nova-3&language=en-US&punctuate=true&multichannel=true&encoding=linear16&"
            "sample_rate=16000&channels=2&endpointing=300&interim_results=false");
}

}  // namespace
}  // namespace desktop::services::transcription
