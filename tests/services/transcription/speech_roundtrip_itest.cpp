// The transcription client over the WebSocket back end and the loopback fake speech server:
// results become events, and lost or refused-on connections come back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "fakes/fake_speech_server.h"
#include "platform/linux/beast_speech_client.h"
#include "runtime/runtime.h"
#include "transcription_fixture.h"

namespace desktop::services::transcription {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSpeechServer;
using fakes::SpeechConnectionRecord;
using fakes::SpeechEnding;
using fakes::SpeechResult;
using fakes::SpeechScript;

// Limit in real time on each wait, so that a lost message fails a test instead of hanging it. The
// client's own delays run on clock_, which the tests move by hand.
constexpr auto kWait = 20s;

double seconds_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class SpeechRoundtrip : public ::testing::Test {
 protected:
  // The server is made here and not in a constructor because server_options is virtual: a call
  // from the base constructor would not reach a derived fixture's override.
  void SetUp() override {
    server_ = std::make_unique<FakeSpeechServer>(server_options());
    ASSERT_TRUE(server_->start());
  }
  virtual FakeSpeechServer::Options server_options() const { return {}; }
  // Also runs after a failed ASSERT, so the client may still be connected; it is stopped while
  // runtime and server exist.
  void TearDown() override {
    if (client_.is_running()) (void)run(client_.stop());
  }

  // Runs a client coroutine on the runtime and blocks the test thread. The outer result only says
  // whether it finished within kWait; the task's own result is returned for the caller to check.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = runtime_.block_on(std::move(task), kWait);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  // Connects the client to the loopback server; the tests queue their scripts before calling this.
  // The path given here is only the base: the client adds v1/listen for notes and v2/listen for
  // voice. "tok" arrives as the bearer token.
  void start(TranscriptionMode mode) {
    auto path = mode == TranscriptionMode::Notes ? "/transcription/notes/" : "/transcription/chat/";
    auto url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    ASSERT_TRUE(run(client_.start({url, "tok", false, mode})).ok());
  }

  // Sends 10 ms of audio until connection `index` has received `messages` audio messages.
  bool feed_until(std::size_t index, std::size_t messages) {
    // 160 samples for each of two interleaved channels, which is 10 ms at 16 kHz.
    std::vector<float> frame(320, 0.25f);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // What the server has received ends the loop, not what was sent, so more frames than
    // `messages` may have been handed in by then. The zero wait makes this a poll, and the result
    // of a send is ignored because the next round sends again.
    while (!server_->wait_for_messages(index, messages, 0ms)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)client_.send_audio(frame);
      std::this_thread::yield();
    }
    return true;
  }

  // Polls the bus, since events are published while the test thread runs on. At the deadline it
  // returns what there is, possibly fewer than `n`, so callers must check the size before
  // indexing.
  template <class E>
  std::vector<E> wait_for(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (bus_->of<E>().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return bus_->of<E>();
  }

  // Lets the reconnection wait of attempt 1 pass: time moves on until the next upgrade arrives
  // (moving it further than 5 s does no harm).
  void pass_first_reconnect_wait() {
    ASSERT_EQ(wait_for<records::TranscriptionReconnecting>(1).size(), 1u);
    EXPECT_EQ(bus_->of<records::TranscriptionReconnecting>()[0].attempt, 1u);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // The size test must come first, as r[1] does not exist before the second connection. A
    // connection can be on record before its upgrade is done, hence the second condition.
    auto upgraded_again = [](const auto& r) { return r.size() >= 2 && r[1].upgraded; };
    while (!server_->wait(upgraded_again, 10ms)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      // Small repeated steps also work if the client sets its timer only after publishing the
      // event; a single jump made too early would be lost.
      clock_->advance(1s);
    }
  }

  // With `drop` the connection is cut without a close frame, otherwise the server closes it with
  // code 1011.
  void reconnect_keeps_the_wait_audio(bool drop);

  // Members are destroyed in reverse order, so client_ goes first, while the bus, clock, runtime
  // and server it works with still exist. Keep it last.
  std::unique_ptr<FakeSpeechServer> server_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.name = "roundtrip", .threads = 2}};
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
  TranscriptionClient client_{bus_, [] {}, [] { return false; },
                              platform::linux::make_beast_speech_client_builder(clock_), clock_};
};

TEST_F(SpeechRoundtrip, NotesResultsBecomeSegmentsWithTheirChannelAndAbsoluteStart) {
  SpeechScript script;
  script.results = {
      {.transcript = "Hello from the room.", .channel = 0, .start = 1.25, .after_audio = 1},
      {.transcript = "Hello from the call.", .channel = 1, .start = 2.5, .after_audio = 2}};
  server_->script(script);
  // Nobody advances the clock in this test, so this equals the client's capture start exactly and
  // the starts can be compared without a tolerance.
  auto capture_start = seconds_since_epoch(clock_->system_now());
  start(TranscriptionMode::Notes);
  ASSERT_TRUE(feed_until(0, 2));

  auto segments = wait_for<records::TranscriptionSegment>(2);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].segment.channel_index, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(segments[1].segment.channel_index, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(segments[0].segment.channel.alternatives.at(0).transcript, "Hello from the room.");
  EXPECT_DOUBLE_EQ(segments[0].segment.start, capture_start + 1.25);
  EXPECT_DOUBLE_EQ(segments[1].segment.start, capture_start + 2.5);
  auto r = server_->connections().at(0);
  EXPECT_EQ(r.path, "/transcription/notes/v1/listen");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  EXPECT_EQ(bus_->of<records::TranscriptionConnected>().at(0).request_id, r.request_id);
}

TEST_F(SpeechRoundtrip, ADropMidStreamReconnectsAndStartsStayChronological) {
  SpeechScript first;
  // Within the half second of audio the first connection gets.
  first.results = {{.transcript = "before the drop", .start = 0.25, .after_audio = 50}};
  SpeechScript second;
  // The second connection is sent the first one's unanswered audio again, so its offsets count
  // from the start too; this lies past what the first one got.
  second.results = {{.transcript = "after the drop", .start = 1.5, .after_audio = 1}};
  server_->script(first);
  server_->script(second);
  start(TranscriptionMode::Notes);
  ASSERT_TRUE(feed_until(0, 50));
  // The first result must be published before the drop, or the test could not tell which
  // connection it came from.
  ASSERT_EQ(wait_for<records::TranscriptionSegment>(1).size(), 1u);
  server_->drop(0);  // no close frame
  pass_first_reconnect_wait();
  // One message is enough, as the second script answers after its first audio.
  ASSERT_TRUE(feed_until(1, 1));

  auto segments = wait_for<records::TranscriptionSegment>(2);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_LT(segments[0].segment.start, segments[1].segment.start);
  EXPECT_EQ(segments[1].segment.channel.alternatives.at(0).transcript, "after the drop");
  auto connections = server_->connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_NE(connections[0].request_id, connections[1].request_id);
}

TEST_F(SpeechRoundtrip, TheServersClose1011LeadsToAReconnect) {
  SpeechScript closing;
  // The server closes after the second audio message, the same count that feed_until waits for
  // below.
  closing.ending = SpeechEnding{.after_messages = 2, .code = 1011, .reason = "NET-0001"};
  server_->script(closing);
  start(TranscriptionMode::Notes);
  ASSERT_TRUE(feed_until(0, 2));
  pass_first_reconnect_wait();
  // The helper accepted two or more connections; this asks for exactly two.
  ASSERT_TRUE(server_->wait([](const auto& r) { return r.size() == 2 && r[1].upgraded; }, kWait));
  EXPECT_EQ(wait_for<records::TranscriptionConnected>(2).size(), 2u);
}

// The level of each audio message connection `index` received, in order.
std::vector<std::int16_t> levels(const SpeechConnectionRecord& r) {
  // Each test frame holds a single level, so the first sample stands for the whole message.
  // Samples are 16-bit with the low byte first: bytes 0x00 0x20 give 0x2000, or 8192.
  std::vector<std::int16_t> out;
  for (const auto& a : r.audio())
    out.push_back(static_cast<std::int16_t>(std::uint8_t(a.at(0)) | std::uint8_t(a.at(1)) << 8));
  return out;
}

// The audio handed in while the connection was down reaches the next one whole and first (after
// whatever the lost one had left in the queue), and that connection's results lie where its
// first chunk lies in the audio handed in.
void SpeechRoundtrip::reconnect_keeps_the_wait_audio(bool drop) {
  SpeechScript second;
  second.results = {{.transcript = "after the drop", .start = 0.25, .after_audio = 1}};
  // The first connection answers nothing, so the single segment expected at the end can only come
  // from the second.
  server_->script(SpeechScript{});
  server_->script(second);
  auto capture_start = seconds_since_epoch(clock_->system_now());
  start(TranscriptionMode::Notes);
  // Three levels mark when a frame was handed in: before the loss, while disconnected, and after
  // the reconnection.
  const std::int16_t before = to_pcm16(0.25f), during = to_pcm16(0.5f), after = to_pcm16(0.75f);
  auto frame = [](float level) { return std::vector<float>(320, level); };  // 10 ms, two channels
  std::size_t handed_in = 0;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!server_->wait_for_messages(0, 20, 0ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // Only accepted frames count, because the expected start below is worked out from their
    // number. It can exceed 20, since the server lags behind the sender.
    if (client_.send_audio(frame(0.25f)).ok()) ++handed_in;
    std::this_thread::yield();
  }
  if (drop)
    server_->drop(0);
  else
    server_->close(1011, "NET-0001", 0);
  // Once this event is out the client knows of the loss, so the frames that follow belong to the
  // wait.
  ASSERT_EQ(wait_for<records::TranscriptionReconnecting>(1).size(), 1u);
  constexpr std::size_t kDuring = 30;
  // 0.3 s of audio, every frame of which must be accepted although there is no connection.
  for (std::size_t i = 0; i < kDuring; ++i) ASSERT_TRUE(client_.send_audio(frame(0.5f)).ok());
  while (!server_->wait([](const auto& r) { return r.size() >= 2 && r[1].upgraded; }, 10ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    clock_->advance(1s);
  }
  // r.at(1) is there, as the loop above ended only with a second, upgraded connection.
  auto later_arrived = [&](const auto& r) {
    auto l = levels(r.at(1));
    return std::find(l.begin(), l.end(), after) != l.end();
  };
  // Keeps sending the third level until one such frame has arrived. With the order kept,
  // everything handed in earlier has then arrived too.
  while (!server_->wait(later_arrived, 0ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    (void)client_.send_audio(frame(0.75f));
    std::this_thread::yield();
  }

  auto got = levels(server_->connections().at(1));
  auto first_during = std::find(got.begin(), got.end(), during);
  // How many frames of the first level come again depends on timing, so it is measured, not
  // assumed; zero is allowed. Had no frame of the wait arrived, this would be the full size and
  // the size check below would fail.
  std::size_t left_over = first_during - got.begin();
  EXPECT_TRUE(std::all_of(got.begin(), first_during, [&](auto l) { return l == before; }));
  ASSERT_GE(got.size(), left_over + kDuring + 1);
  for (std::size_t i = 0; i < kDuring; ++i) EXPECT_EQ(got[left_over + i], during) << i;
  EXPECT_EQ(got[left_over + kDuring], after);

  auto segments = wait_for<records::TranscriptionSegment>(1);
  ASSERT_EQ(segments.size(), 1u);
  // The second connection's first chunk is frame handed_in - left_over of the whole. With 25
  // handed in and 5 left over that is frame 20, at 0.20 s, and the result's own offset of 0.25
  // puts the segment at 0.45 s after the capture start.
  EXPECT_NEAR(segments[0].segment.start,
              capture_start + double(handed_in - left_over) * 0.01 + 0.25, 1e-6);
}

TEST_F(SpeechRoundtrip, AudioOfTheWaitAfterADropGoesFirstAtItsTime) {
  reconnect_keeps_the_wait_audio(true);
}

TEST_F(SpeechRoundtrip, AudioOfTheWaitAfterAClose1011GoesFirstAtItsTime) {
  reconnect_keeps_the_wait_audio(false);
}

// The update makes no event of its own; only the end of the turn is published, with its full text.
TEST_F(SpeechRoundtrip, TurnsBecomeVoiceTranscriptions) {
  SpeechScript script;
  script.results = {{.transcript = "book a", .event = "Update", .after_audio = 1},
                    {.transcript = "book a meeting", .event = "EndOfTurn", .after_audio = 2}};
  server_->script(script);
  start(TranscriptionMode::Voice);
  ASSERT_TRUE(feed_until(0, 2));

  auto turns = wait_for<records::VoiceModeTranscription>(1);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].transcript, "book a meeting");
  EXPECT_EQ(server_->connections().at(0).path, "/transcription/chat/v2/listen");
}

// A short meeting of made-up utterances: bursts of noise with a syllable-like level pattern of
// their own, which the server's recogniser finds in the audio of their channel.
struct Utterance {
  // What the server reports once it recognises the samples, and the key by which the test finds
  // the segment again.
  std::string text;
  // Also the position within each interleaved pair of samples: 0 or 1.
  std::uint32_t channel;
  double start;  // seconds of the meeting
  // One channel at 16 kHz, left empty in the table and filled in by meeting().
  std::vector<float> samples;
};

// Alternates noise bursts of 0.12 to 0.3 s with gaps of 0.03 to 0.08 s. The seed fixes the whole
// pattern, so different seeds give utterances that can be told apart.
std::vector<float> syllables(std::uint32_t seed, double seconds) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> length(0.12, 0.3), gap(0.03, 0.08), db(-25.0, 0.0);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> out;
  // The length is checked only between syllables, so the result can run over by up to 0.38 s.
  // Starts in the meeting must leave room for that.
  while (double(out.size()) < seconds * 16000) {
    // Decibels to amplitude: 0 dB gives 0.2 and -20 dB gives 0.02.
    const double gain = 0.2 * std::pow(10.0, db(rng) / 20.0);
    for (int i = 0, n = int(length(rng) * 16000); i < n; ++i)
      out.push_back(float(gain) * noise(rng));
    for (int i = 0, n = int(gap(rng) * 16000); i < n; ++i) out.push_back(0.001f * noise(rng));
  }
  return out;
}

// Built once, on the first call, and shared: the server's recogniser and the audio sent to it must
// hold the same samples. The utterances are in order of start and do not overlap; the third, for
// example, ends by 11.38 s and the fourth starts at 13.
const std::vector<Utterance>& meeting() {
  static const std::vector<Utterance> lines = [] {
    std::vector<Utterance> out = {
        {"Good morning, this is the weekly call.", 0, 1.0, {}},
        {"Morning, happy to be here.", 1, 4.0, {}},
        {"The release is still on track for the end of the month.", 0, 8.0, {}},
        {"Great, I will tell the support team.", 1, 13.0, {}},
        {"Let us meet again next Tuesday.", 0, 16.0, {}}};
    // One length in seconds for each line above, matched by position; a new line needs an entry
    // here.
    const double lengths[] = {2.0, 2.5, 3.0, 2.0, 2.0};
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i].samples = syllables(std::uint32_t(100 + i), lengths[i]);
    return out;
  }();
  return lines;
}

// The meeting as the client hands it in: two interleaved channels, 3 s of silence at the end.
std::vector<float> meeting_audio() {
  std::vector<float> out(std::size_t(23.0 * 16000) * 2, 0.0f);
  for (const auto& u : meeting()) {
    const auto at = std::size_t(u.start * 16000);
    // Writes every second value, from the channel's own place in the pair. The second utterance,
    // channel 1 at 4.0 s, begins at 2 * 64000 + 1 = 128001.
    for (std::size_t i = 0; i < u.samples.size(); ++i) out[2 * (at + i) + u.channel] = u.samples[i];
  }
  return out;
}

// Gives the server the meeting's samples to listen for in place of scripts, so that results depend
// on the audio that really arrives.
class RecognisingRoundtrip : public SpeechRoundtrip {
 protected:
  FakeSpeechServer::Options server_options() const override {
    FakeSpeechServer::Options o;
    for (const auto& u : meeting()) o.recognise.push_back({u.text, u.samples, 16000});
    return o;
  }
};

// The connection drops halfway through a sentence: the next one is sent again what the lost one
// left unanswered, so that sentence is saved once at its time, and the ones before and after it
// once each.
TEST_F(RecognisingRoundtrip, TheSentenceADropCutsIsSavedOnceAtItsTime) {
  const auto audio = meeting_audio();
  constexpr std::size_t kFrame = 320;  // 10 ms
  // 736000 values make 2300 frames.
  const std::size_t frames = audio.size() / kFrame;
  const auto cut = meeting()[2];
  // At 100 frames a second, (8.0 + 1.5) * 100 = 950, in the middle of a sentence about 3 s long.
  const std::size_t drop_at = std::size_t((cut.start + 1.5) * 100);  // halfway through it
  auto capture_start = seconds_since_epoch(clock_->system_now());
  start(TranscriptionMode::Notes);
  // Hands in frames from `from` up to but not including `to`, as fast as they are taken. Each must
  // be accepted, because a skipped one would shift the time of all that follow.
  auto hand_in = [&](std::size_t from, std::size_t to) {
    for (std::size_t f = from; f < to; ++f)
      ASSERT_TRUE(client_.send_audio({audio.data() + f * kFrame, kFrame}).ok());
  };
  hand_in(0, drop_at);
  // All 950 frames must have reached the server before the drop, or the cut would fall at an
  // unknown place.
  ASSERT_TRUE(server_->wait(
      [&](const auto& c) { return !c.empty() && c[0].audio().size() >= drop_at; }, kWait));
  server_->drop(0);
  ASSERT_EQ(wait_for<records::TranscriptionReconnecting>(1).size(), 1u);
  // The other 1350 frames, 13.5 s, are handed in before the clock moves, so the client has to keep
  // them until it is connected again.
  hand_in(drop_at, frames);
  pass_first_reconnect_wait();

  std::vector<records::TranscriptionSegment> segments;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((segments = bus_->of<records::TranscriptionSegment>()).size() < meeting().size() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Lists what was published, shown only when a check below fails.
  std::string saved;
  for (const auto& e : segments)
    saved +=
        fmt::format("  {:.2f} ch{} {}\n", e.segment.start - capture_start,
                    e.segment.channel_index.at(0), e.segment.channel.alternatives.at(0).transcript);
  SCOPED_TRACE("saved:\n" + saved);
  for (const auto& line : meeting()) {
    SCOPED_TRACE(line.text);
    std::vector<double> starts;
    for (const auto& e : segments)
      if (e.segment.channel.alternatives.at(0).transcript == line.text) {
        EXPECT_EQ(e.segment.channel_index.at(0), line.channel);
        starts.push_back(e.segment.start - capture_start);
      }
    // None would mean that the sentence was lost at the drop, two that the audio sent again was
    // saved a second time.
    ASSERT_EQ(starts.size(), 1u);
    // Starts are compared with the place in the meeting, so a second connection counting its
    // offsets from the wrong frame would fail here.
    EXPECT_NEAR(starts[0], line.start, 0.3);
  }
  EXPECT_EQ(segments.size(), meeting().size());
  auto connections = server_->connections();
  ASSERT_EQ(connections.size(), 2u);
  // The second connection heard the cut sentence from its start.
  bool heard_whole = false;
  // The first connection got only half of this sentence, so a match here shows that the earlier
  // half was sent again.
  for (const auto& r : connections[1].recognised) heard_whole |= r.transcript == cut.text;
  EXPECT_TRUE(heard_whole);
}

}  // namespace
}  // namespace desktop::services::transcription
