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
  for (const auto& e : bus.of<records::TranscriptionReconnecting>()) out.push_back(e.attempt);
  return out;
}

TEST_F(StreamTask, TenFailuresGiveUpAfter152Seconds) {
  speech->fail_opens(10);
  auto t0 = clock->now();
  ASSERT_TRUE(start().ok());
  clock->advance(151s);
  EXPECT_TRUE(bus->of<records::TranscriptionError>().empty());
  clock->advance(1s);
  EXPECT_EQ(attempts(*bus), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto errors = bus->of<records::TranscriptionError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Failed to reconnect after 10 attempts");
  EXPECT_TRUE(std::holds_alternative<records::TranscriptionDisconnected>(bus->take().back()));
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
  auto connected = bus->of<records::TranscriptionConnected>();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].request_id, "0b6e3c1e-6d2a-4a8e-9b51-3f2d8c1a7e90");
  speech->push(platform::SpeechError{"closed with 1011: NET-0001"});
  rt.poll();
  EXPECT_EQ(attempts(*bus), (std::vector<std::uint32_t>{1, 2, 1}));
  EXPECT_TRUE(logs.contains("🔄 stream error. Waiting 5s before reconnection attempt 1/10..."));
  clock->advance(5s);
  EXPECT_EQ(speech->connections(), 2u);
  EXPECT_EQ(bus->of<records::TranscriptionConnected>().back().request_id, "unknown");
}

TEST_F(StreamTask, StopDuringAWaitEndsTheTaskAtOnce) {
  speech->fail_opens(1);
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(stop().ok());
  clock->advance(0s);
  rt.poll();
  EXPECT_TRUE(logs.contains("🛑 Stop signal received - not attempting connection"));
  EXPECT_EQ(bus->of<records::TranscriptionDisconnected>().size(), 2u);  // stop's and the task's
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
  EXPECT_TRUE(bus->of<records::TranscriptionSegment>().empty());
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
  for (const auto& e : bus.of<records::TranscriptionSegment>())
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

NovaMessage final_with_words(double start, double duration,
                             std::vector<std::tuple<std::string, double, double>> words,
                             std::uint32_t channel = 0);

// The audio a dropped connection took after the end of the last final on some channel goes
// again, first and timed where it lies; a final of audio already answered on its channel is a
// second take and is not published; all of it is kept, 40 s as well.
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

  speech->push(final_with_words(0.0, 0.5, {{"two", 0.0, 0.2}, {"again", 0.2, 0.5}},
                                1));             // 1.0-1.5 s: answered before the drop
  speech->push(final_at(0.2, 0, 1.0, "three"));  // 1.2-2.2 s
  speech->push(final_at(0.5, 1, 1.0, "four"));   // 1.5-2.5 s
  rt.poll();
  std::vector<std::string> texts;
  for (const auto& e : bus->of<records::TranscriptionSegment>())
    texts.push_back(e.segment.channel.alternatives.at(0).transcript);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"}));
  expect_starts(*bus, {0.0, 0.0, 1.2, 1.5});

  // 40 s unanswered on the next connection: all of it goes to the one after it, after the last
  // chunk of before, which channel 0 answered only to 2.2 s.
  hand_in(client, 40.0, 0.6f);
  EXPECT_EQ(audio().size(), 80u);
  speech->push(platform::SpeechError{"lost"});
  rt.poll();
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 3u);
  auto resent = audio();
  ASSERT_EQ(resent.size(), 81u);
  speech->push(final_at(29.0, 0));
  rt.poll();
  EXPECT_NEAR(starts(*bus).back(), 2.0 + 29.0, 1e-6);
  EXPECT_FALSE(logs.contains("over the replay's bound"));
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
  EXPECT_EQ(bus->of<records::TranscriptionError>().size(), 1u);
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

// Hands in half a second of speech every half second for `seconds`, the connection taking it.
void speak(ClientFixture& f, double seconds, float level = 0.1f) {
  for (int i = 0; i < int(seconds * 2 + 0.5); ++i) {
    hand_in(f.client, 0.5, level);
    (void)f.audio();
    f.clock->advance(500ms);
  }
}

// A connection that has answered nothing for 30 s since speech went out to it is ended and
// opened again, looked at every second and not at the statistics' windows, so every mute
// connection is left after the same time; each next one gets all the audio never answered.
TEST_F(StreamTask, EveryMuteConnectionIsLeftThirtySecondsAfterItsLastAnswer) {
  ASSERT_TRUE(start().ok());
  speak(*this, 10.0);
  speech->push(NovaMessage{R"({"type":"Metadata"})"});  // its last answer, at 10 s
  speak(*this, 29.5);
  EXPECT_FALSE(logs.contains("🔇"));
  speak(*this, 0.5);
  EXPECT_EQ(logs.count("🔇 No response from transcription service for 30s - reconnecting"), 1u);
  EXPECT_TRUE(logs.contains("🔁 40.0 s of audio the service had not answered goes to the next"));
  speak(*this, 5.0);  // the wait
  ASSERT_EQ(speech->connections(), 2u);
  speak(*this, 29.5);
  EXPECT_EQ(logs.count("🔇"), 1u);
  speak(*this, 0.5);
  EXPECT_EQ(logs.count("🔇 No response from transcription service for 30s - reconnecting"), 2u);
  EXPECT_TRUE(logs.contains("🔁 75.0 s of audio the service had not answered goes to the next"));
  EXPECT_EQ(attempts(*bus), (std::vector<std::uint32_t>{1, 1}));
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 3u);
  EXPECT_EQ(audio().size(), 150u);  // everything handed in
  speech->push(final_at(70.0, 0));
  rt.poll();
  expect_starts(*bus, {70.0});
}

// Silence going out is no reason to expect an answer.
TEST_F(StreamTask, AConnectionSentOnlySilenceIsKept) {
  ASSERT_TRUE(start().ok());
  speak(*this, 45.0, 0.0f);
  EXPECT_FALSE(logs.contains("🔇"));
  EXPECT_EQ(speech->connections(), 1u);
}

// The replay holds what the queue would: past it the oldest unanswered audio gives way,
// counted in one line when the next connection opens.
TEST_F(StreamTask, UnansweredAudioPastTheReplaysBoundIsCounted) {
  ASSERT_TRUE(start().ok());
  const std::size_t handed = REPLAY_CAPACITY + 50;
  for (std::size_t i = 0; i < handed; i += 50) {
    for (int k = 0; k < 50; ++k) hand_in(client, 0.01, 0.1f, 0.01);
    (void)audio();
  }
  speech->push(platform::SpeechError{"lost"});
  rt.poll();
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 2u);
  EXPECT_EQ(audio().size(), REPLAY_CAPACITY);
  // The first drop at once, the rest once the next connection opens.
  EXPECT_TRUE(
      logs.contains("⚠️ Unanswered audio over the replay's bound - dropped the oldest 1 "
                    "audio chunks (0.0 s of audio)"));
  EXPECT_TRUE(
      logs.contains("⚠️ Unanswered audio over the replay's bound - dropped the oldest 49 "
                    "audio chunks (0.5 s of audio)"));
  speech->push(final_at(0.0, 0));  // the replay's first chunk lies 0.5 s in
  rt.poll();
  expect_starts(*bus, {0.5});
}

// Only what a connection took counts as sent: an outage is diagnosed as not sending, and audio
// sent again after it counts once more.
TEST_F(StreamTask, AnOutageIsDiagnosedAsNotSending) {
  const auto generation = stats::begin_session();
  speech->fail_opens(1);
  ASSERT_TRUE(start().ok());
  hand_in(client, 4.0, 0.1f);
  auto window = stats::window_tick(30.0, true, true, generation);
  EXPECT_EQ(window.counters.tx_bytes, 0u);
  EXPECT_EQ(window.verdict,
            (stats::Verdict{stats::Verdict::Kind::Fault, stats::TranscriptionFault::NotSending}));
  clock->advance(5s);
  ASSERT_EQ(audio().size(), 8u);
  window = stats::window_tick(30.0, true, true, generation);
  EXPECT_EQ(window.counters.tx_bytes, 4u * 32000 * 2);
}

// A gap the caller reports as skipped: the audio after it keeps its true times, on the
// connection and on the next one after a reconnect, and no silence goes out for it.
TEST_F(StreamTask, SkippedAudioKeepsTheTimesAfterIt) {
  ASSERT_TRUE(start().ok());
  constexpr std::uint64_t kTenMinutes = 600 * 32000;
  hand_in(client, 2.0, 0.1f);
  client.skip_audio(kTenMinutes);
  hand_in(client, 2.0, 0.1f);
  EXPECT_EQ(audio().size(), 8u);
  speech->push(final_at(2.5, 0, 1.5));
  speech->push(final_at(3.0, 1));  // both channels answered to 604 s
  speech->push(platform::SpeechError{"lost"});
  rt.poll();
  client.skip_audio(kTenMinutes);  // during the wait
  hand_in(client, 1.0, 0.2f);
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 2u);
  EXPECT_EQ(audio().size(), 2u);
  speech->push(final_at(0.5, 0));
  rt.poll();
  const auto got = starts(*bus);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[0], 602.5, 0.3);
  EXPECT_NEAR(got[1], 603.0, 0.3);
  EXPECT_NEAR(got[2], 1204.5, 0.3);
}

NovaMessage final_with_words(double start, double duration,
                             std::vector<std::tuple<std::string, double, double>> words,
                             std::uint32_t channel) {
  std::string text, list;
  for (const auto& [w, from, to] : words) {
    text += (text.empty() ? "" : " ") + w;
    list += fmt::format(R"({}{{"word":"{}","punctuated_word":"{}","start":{},"end":{}}})",
                        list.empty() ? "" : ",", w, w, from, to);
  }
  return NovaMessage{fmt::format(
      R"({{"channel_index":[{},2],"channel":{{"alternatives":[{{"transcript":"{}","confidence":0.9,"words":[{}]}}]}},"start":{},"duration":{},"is_final":true}})",
      channel, text, list, start, duration)};
}

// The finals of a replay that straddle a channel's answered point: the words answered before
// are not saved again, the others are, with the text and start of what is kept.
TEST_F(StreamTask, AReplayedFinalKeepsOnlyItsUnansweredWords) {
  ASSERT_TRUE(start().ok());
  hand_in(client, 12.0, 0.1f);
  EXPECT_EQ(audio().size(), 24u);
  speech->push(final_with_words(8.0, 2.0, {{"one", 8.0, 9.0}, {"two", 9.0, 10.0}}));
  speech->push(final_at(0.0, 1, 5.0, "other"));  // channel 1 answered to 5 s: replay from there
  speech->push(platform::SpeechError{"lost"});
  rt.poll();
  clock->advance(5s);
  ASSERT_EQ(speech->connections(), 2u);
  EXPECT_EQ(audio().size(), 14u);
  // The replay's offsets count from 5 s; channel 0 is answered to 10 s, its offset 5.
  speech->push(final_with_words(3.0, 2.0, {{"one", 3.0, 4.0}, {"two", 4.0, 5.0}}));  // before
  speech->push(final_with_words(
      4.0, 2.0, {{"two", 4.0, 5.0}, {"three", 5.0, 5.5}, {"four", 5.5, 6.0}}));       // across
  speech->push(final_with_words(6.0, 1.0, {{"five", 6.0, 6.5}, {"six", 6.5, 7.0}}));  // after
  speech->push(final_at(7.0, 0, 1.0, "seven"));  // without word times
  rt.poll();
  std::vector<std::string> texts;
  for (const auto& e : bus->of<records::TranscriptionSegment>())
    texts.push_back(e.segment.channel.alternatives.at(0).transcript);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"one two", "other", "three four", "five six", "seven"}));
  expect_starts(*bus, {8.0, 0.0, 10.0, 11.0, 12.0});
  const auto segments = bus->of<records::TranscriptionSegment>();
  EXPECT_NEAR(segments[2].segment.duration, 1.0, 1e-9);
}

boost::asio::awaitable<void> stop_into(TranscriptionClient& client, bool& done) {
  (void)co_await client.stop();
  done = true;
}

// A stop during a reconnection wait with unanswered audio held: one last connection takes the
// replay and what the queue holds, its finals are handled, and the task then ends as any stop
// during a wait does. A last connection that answers nothing is left at its bound, the audio it
// could not deliver counted.
struct StopDuringAWait : ClientFixture {
  // 4 s handed in, both channels answered to 1 s, the connection lost, 1 s handed in during the
  // wait, then the stop 1.5 s into it.
  void stop_in_the_wait() {
    ASSERT_TRUE(start().ok());
    hand_in(client, 4.0, 0.1f);
    ASSERT_EQ(audio().size(), 8u);
    speech->push(final_at(0.0, 0, 1.0, "one"));
    speech->push(final_at(0.0, 1, 1.0, "uno"));
    speech->push(platform::SpeechError{"lost"});
    rt.poll();
    ASSERT_TRUE(
        logs.contains("🔁 3.0 s of audio the service had not answered goes to the next connection"));
    hand_in(client, 1.0, 0.2f);
    clock->advance(1500ms);
    stopping = rt.spawn(stop_into(client, stopped));
    rt.poll();
    ASSERT_EQ(speech->connections(), 2u);
    EXPECT_TRUE(
        logs.contains("🛑 Stop between connections: one last connection for 4.0 s of audio "
                      "the service had not answered"));
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& e : bus->of<records::TranscriptionSegment>())
      out.push_back(e.segment.channel.alternatives.at(0).transcript);
    return out;
  }
  bool stopped = false;
  runtime::JoinHandle<void> stopping;
};

TEST_F(StopDuringAWait, OneLastConnectionDeliversTheHeldAudio) {
  stop_in_the_wait();
  EXPECT_EQ(audio().size(), 8u);  // 3 s replayed, 1 s queued
  EXPECT_TRUE(speech->audio_ended());
  EXPECT_FALSE(stopped);
  speech->push(final_at(0.5, 0, 1.0, "two"));
  speech->push(final_at(3.0, 1, 1.0, "dos"));
  speech->end();
  rt.poll();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(texts(), (std::vector<std::string>{"one", "uno", "two", "dos"}));
  expect_starts(*bus, {0.0, 0.0, 1.5, 4.0});
  EXPECT_TRUE(
      logs.contains("✅ The audio the service had not answered was delivered before the stop"));
  EXPECT_TRUE(logs.contains("🛑 Stop signal received - not attempting connection"));
  EXPECT_EQ(bus->of<records::TranscriptionDisconnected>().size(), 2u);
  EXPECT_EQ(attempts(*bus), (std::vector<std::uint32_t>{1}));
  clock->advance(60s);
  EXPECT_EQ(speech->opens().size(), 2u);
}

TEST_F(StopDuringAWait, ALastConnectionThatNeverAnswersIsLeftAtItsBound) {
  const auto t0 = clock->now();
  stop_in_the_wait();
  speech->push(final_at(0.5, 0, 1.0, "two"));  // takes nothing more than one chunk meanwhile
  rt.poll();
  clock->advance(LAST_DELIVERY_BOUND - 1ms);
  EXPECT_FALSE(stopped);
  clock->advance(1ms);
  EXPECT_TRUE(stopped);
  EXPECT_LE(clock->now() - t0, 1500ms + LAST_DELIVERY_WAIT);
  EXPECT_EQ(texts(), (std::vector<std::string>{"one", "uno", "two"}));
  // The chunk it took and left unanswered on channel 1, the rest of the replay and the queue.
  EXPECT_TRUE(
      logs.contains("⚠️ 4.0 s of audio the service had not answered could not be "
                    "delivered before the stop"));
  EXPECT_TRUE(logs.contains("🛑 Stop signal received - not attempting connection"));
  EXPECT_EQ(bus->of<records::TranscriptionDisconnected>().size(), 2u);
}

// Once told that the audio ended, the service has 10 s on the runtime's clock to end the
// stream; one that stays silent is left then, and the task ends.
TEST_F(StreamTask, AfterAStopASilentServiceIsLeftAfterTenSeconds) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(stop().ok());
  EXPECT_TRUE(speech->audio_ended());
  clock->advance(9s);
  EXPECT_EQ(bus->of<records::TranscriptionDisconnected>().size(), 1u);  // stop's
  clock->advance(1s);
  EXPECT_EQ(bus->of<records::TranscriptionDisconnected>().size(), 2u);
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
