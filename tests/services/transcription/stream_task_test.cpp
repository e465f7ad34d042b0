#include "services/transcription/deepgram_connection.h"

#include <vector>

#include "services/transcription/stats.h"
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

NovaMessage final_at(double start, std::uint32_t channel = 0, double duration = 1.0,
                     std::string_view text = "hi there") {
  return NovaMessage{fmt::format(
      R"({{"channel_index":[{},2],"channel":{{"alternatives":[{{"transcript":"{}","confidence":0.9}}]}},"start":{},"duration":{},"is_final":true}})",
      channel, text, start, duration)};
}

std::int16_t level(const platform::SpeechChunk& c) {
  return static_cast<std::int16_t>(c.at(0) | c.at(1) << 8);
}

std::vector<double> starts(RecordingBus& bus) {
  std::vector<double> out;
  for (const auto& e : bus.of<event_bus::TranscriptionSegment>())
    out.push_back(e.segment.start - 1700000000.0);
  return out;
}

// Starts are seconds since 1970, where a double resolves about 0.24 µs; a sample is 62.5 µs.
void expect_starts(RecordingBus& bus, const std::vector<double>& expected) {
  const auto got = starts(bus);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
}

// Hands in `seconds` of two-channel audio at `level` in chunks of `chunk` seconds.
void hand_in(TranscriptionClient& client, double seconds, float level, double chunk = 0.5) {
  const std::vector<float> samples(std::size_t(chunk * 32000), level);
  for (int i = 0; i < int(seconds / chunk + 0.5); ++i) (void)client.send_audio(samples);
}

// What is handed in while the connection is down goes first to the next one, whose offsets count
// from where that first chunk lies in the audio handed in; that trails the wall clock by the
// capture path's delay (half a second here). Audio both channels' finals answered is not sent
// again.
TEST_F(StreamTask, AudioHandedInDuringAReconnectGoesFirstAndKeepsItsTime) {
  ASSERT_TRUE(start().ok());
  clock->advance(20s);
  hand_in(client, 19.5, 0.1f);
  EXPECT_EQ(audio().size(), 39u);
  speech->push(final_at(19.0, 0));
  speech->push(final_at(18.5, 1));
  speech->push(platform::SpeechError{"lost"});
  rt.poll();
  hand_in(client, 5.0, 0.2f);  // during the wait
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 2u);
  auto resent = audio();
  ASSERT_EQ(resent.size(), 10u);
  for (const auto& c : resent) EXPECT_EQ(level(c), to_pcm16(0.2f));
  speech->push(final_at(1.0));
  rt.poll();
  expect_starts(*bus, {19.0, 18.5, 19.5 + 1.0});
  EXPECT_FALSE(logs.contains("dropped the oldest"));
}

// The audio a dropped connection took after the end of the last final on some channel goes
// again, first and timed where it lies; a final of audio already answered on its channel is a
// second take and is not published; at most 30 s are kept.
TEST_F(StreamTask, ADropSendsTheUnansweredAudioAgain) {
  ASSERT_TRUE(start().ok());
  for (int i = 1; i <= 4; ++i) hand_in(client, 0.5, 0.1f * float(i));
  EXPECT_EQ(audio().size(), 4u);
  speech->push(final_at(0.0, 0, 1.0, "one"));
  speech->push(final_at(0.0, 1, 1.5, "two"));  // answered: 1.0 s on channel 0, 1.5 s on 1
  speech->push(platform::SpeechError{"closed with 1011: NET-0001"});
  rt.poll();
  hand_in(client, 0.5, 0.5f);
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 2u);
  std::vector<std::int16_t> levels;
  for (const auto& c : audio()) levels.push_back(level(c));
  EXPECT_EQ(levels, (std::vector<std::int16_t>{to_pcm16(0.3f), to_pcm16(0.4f), to_pcm16(0.5f)}));
  EXPECT_TRUE(
      logs.contains("🔁 1.0 s of audio the service had not answered goes to the next connection"));

  speech->push(final_at(0.0, 1, 0.5, "two again"));  // 1.0-1.5 s: answered before the drop
  speech->push(final_at(0.2, 0, 1.0, "three"));      // 1.2-2.2 s
  speech->push(final_at(0.5, 1, 1.0, "four"));       // 1.5-2.5 s
  rt.poll();
  std::vector<std::string> texts;
  for (const auto& e : bus->of<event_bus::TranscriptionSegment>())
    texts.push_back(e.segment.channel.alternatives.at(0).transcript);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"}));
  expect_starts(*bus, {0.0, 0.0, 1.2, 1.5});

  // 40 s unanswered on the next connection: its last 30 s go to the one after it.
  hand_in(client, 40.0, 0.6f);
  EXPECT_EQ(audio().size(), 80u);
  speech->push(platform::SpeechError{"lost"});
  rt.poll();
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 3u);
  auto resent = audio();
  ASSERT_EQ(resent.size(), 60u);
  speech->push(final_at(29.0, 0));
  rt.poll();
  EXPECT_NEAR(starts(*bus).back(), 2.5 + 10.0 + 29.0, 1e-6);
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
  // Both chunks of the first connection, unanswered, then the queue's newest.
  ASSERT_EQ(resent.size(), AUDIO_QUEUE_CAPACITY + 2);
  EXPECT_EQ(level(resent[0]), to_pcm16(0.25f));
  EXPECT_EQ(level(resent[1]), to_pcm16(0.25f));
  EXPECT_EQ(level(resent.back()), to_pcm16(0.5f));
  EXPECT_EQ(logs.count("⚠️ Audio queue full - dropped the oldest 1 audio chunks"), 1u);

  speech->fail_opens(10);
  speech->push(platform::SpeechError{"lost"});
  clock->advance(300s);
  EXPECT_EQ(bus->of<event_bus::TranscriptionError>().size(), 1u);
  EXPECT_EQ(client.send_audio(b).error().kind(), TranscriptionClientError::Kind::NotInitialized);
}

// A socket that takes nothing for longer than the queue holds: the queue's bound drops 100
// chunks of 10 ms between what the connection took first and what it takes later. The results
// after the gap lie 1 s further on than the connection's own count says.
TEST_F(StreamTask, ChunksTheQueueDroppedStillCountInTheTimeBase) {
  ASSERT_TRUE(start().ok());
  // One chunk reaches the connection, the task holds the next for it, the queue the rest.
  for (int i = 0; i < 2; ++i) {
    hand_in(client, 0.01, 0.1f, 0.01);
    rt.poll();
  }
  const std::size_t handed = 2 + AUDIO_QUEUE_CAPACITY + 100;
  for (std::size_t i = 2; i < handed; ++i) hand_in(client, 0.01, 0.1f, 0.01);
  auto got = audio();
  EXPECT_EQ(got.size(), handed - 100);
  EXPECT_TRUE(
      logs.contains("⚠️ Audio queue full - dropped the oldest 100 audio chunks (1.0 s"));
  speech->push(final_at(0.0, 0, 0.01, "before the gap"));
  speech->push(final_at(0.02, 1, 2.0, "right after it"));
  speech->push(final_at(10.0, 0, 2.0, "well after it"));
  rt.poll();
  expect_starts(*bus, {0.0, 1.02, 11.0});
}

// A connection that took speech and answered nothing through a statistics window judged
// NoResponses is ended and opened again, and its unanswered audio goes to the next one; one
// opened during the window is left alone.
TEST_F(StreamTask, AConnectionThatNeverAnswersIsOpenedAgain) {
  const auto generation = stats::begin_session();
  ASSERT_TRUE(start().ok());
  for (int i = 0; i < 60; ++i) {
    hand_in(client, 0.5, 0.1f);
    clock->advance(500ms);
  }
  EXPECT_EQ(audio().size(), 60u);
  auto window = stats::window_tick(30.0, true, true, generation);
  ASSERT_EQ(window.verdict,
            (stats::Verdict{stats::Verdict::Kind::Fault, stats::TranscriptionFault::NoResponses}));
  clock->advance(1s);  // the task looks every second
  EXPECT_TRUE(logs.contains("🔇 No response from transcription service for 31s - reconnecting"));
  EXPECT_EQ(attempts(*bus), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(logs.contains("🔄 no responses. Waiting 5s before reconnection attempt 1/10..."));
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 2u);
  EXPECT_EQ(audio().size(), 60u);

  hand_in(client, 20.0, 0.1f);
  clock->advance(20s);
  window = stats::window_tick(30.0, true, true, generation);
  ASSERT_EQ(window.verdict->fault, stats::TranscriptionFault::NoResponses);
  clock->advance(1s);
  EXPECT_EQ(attempts(*bus).size(), 1u);
  EXPECT_EQ(speech->connections(), 2u);
}

// Once told that the audio ended, the service has 10 s on the runtime's clock to end the
// stream; one that stays silent is left then, and the task ends.
TEST_F(StreamTask, AfterAStopASilentServiceIsLeftAfterTenSeconds) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(stop().ok());
  EXPECT_TRUE(speech->audio_ended());
  clock->advance(9s);
  EXPECT_EQ(bus->of<event_bus::TranscriptionDisconnected>().size(), 1u);  // stop's
  clock->advance(1s);
  EXPECT_EQ(bus->of<event_bus::TranscriptionDisconnected>().size(), 2u);
  EXPECT_TRUE(logs.contains("🛑 Stop signal received - terminating stream"));
  EXPECT_TRUE(attempts(*bus).empty());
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
