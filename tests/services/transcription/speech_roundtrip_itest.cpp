// The transcription client over the WebSocket back end and the loopback fake speech server:
// results become events, and lost or refused-on connections come back.
#include <gtest/gtest.h>

#include <algorithm>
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

constexpr auto kWait = 20s;

double seconds_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class SpeechRoundtrip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }
  void TearDown() override {
    if (client_.is_running()) (void)run(client_.stop());
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = runtime_.block_on(std::move(task), kWait);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  void start(TranscriptionMode mode) {
    auto path = mode == TranscriptionMode::Notes ? "/transcription/notes/" : "/transcription/chat/";
    auto url = "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    ASSERT_TRUE(run(client_.start({url, "tok", false, mode})).ok());
  }

  // Sends 10 ms of audio until connection `index` has received `messages` audio messages.
  bool feed_until(std::size_t index, std::size_t messages) {
    std::vector<float> frame(320, 0.25f);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!server_.wait_for_messages(index, messages, 0ms)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)client_.send_audio(frame);
      std::this_thread::yield();
    }
    return true;
  }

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
    ASSERT_EQ(wait_for<event_bus::TranscriptionReconnecting>(1).size(), 1u);
    EXPECT_EQ(bus_->of<event_bus::TranscriptionReconnecting>()[0].attempt, 1u);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    auto upgraded_again = [](const auto& r) { return r.size() >= 2 && r[1].upgraded; };
    while (!server_.wait(upgraded_again, 10ms)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      clock_->advance(1s);
    }
  }

  void reconnect_keeps_the_wait_audio(bool drop);

  FakeSpeechServer server_;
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
  server_.script(script);
  auto capture_start = seconds_since_epoch(clock_->system_now());
  start(TranscriptionMode::Notes);
  ASSERT_TRUE(feed_until(0, 2));

  auto segments = wait_for<event_bus::TranscriptionSegment>(2);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].segment.channel_index, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(segments[1].segment.channel_index, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(segments[0].segment.channel.alternatives.at(0).transcript, "Hello from the room.");
  EXPECT_DOUBLE_EQ(segments[0].segment.start, capture_start + 1.25);
  EXPECT_DOUBLE_EQ(segments[1].segment.start, capture_start + 2.5);
  auto r = server_.connections().at(0);
  EXPECT_EQ(r.path, "/transcription/notes/v1/listen");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  EXPECT_EQ(bus_->of<event_bus::TranscriptionConnected>().at(0).request_id, r.request_id);
}

TEST_F(SpeechRoundtrip, ADropMidStreamReconnectsAndStartsStayChronological) {
  SpeechScript first;
  // Within the half second of audio the first connection gets.
  first.results = {{.transcript = "before the drop", .start = 0.25, .after_audio = 50}};
  SpeechScript second;
  second.results = {{.transcript = "after the drop", .start = 0.5, .after_audio = 1}};
  server_.script(first);
  server_.script(second);
  start(TranscriptionMode::Notes);
  ASSERT_TRUE(feed_until(0, 50));
  ASSERT_EQ(wait_for<event_bus::TranscriptionSegment>(1).size(), 1u);
  server_.drop(0);  // no close frame
  pass_first_reconnect_wait();
  ASSERT_TRUE(feed_until(1, 1));

  auto segments = wait_for<event_bus::TranscriptionSegment>(2);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_LT(segments[0].segment.start, segments[1].segment.start);
  EXPECT_EQ(segments[1].segment.channel.alternatives.at(0).transcript, "after the drop");
  auto connections = server_.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_NE(connections[0].request_id, connections[1].request_id);
}

TEST_F(SpeechRoundtrip, TheServersClose1011LeadsToAReconnect) {
  SpeechScript closing;
  closing.ending = SpeechEnding{.after_messages = 2, .code = 1011, .reason = "NET-0001"};
  server_.script(closing);
  start(TranscriptionMode::Notes);
  ASSERT_TRUE(feed_until(0, 2));
  pass_first_reconnect_wait();
  ASSERT_TRUE(server_.wait([](const auto& r) { return r.size() == 2 && r[1].upgraded; }, kWait));
  EXPECT_EQ(wait_for<event_bus::TranscriptionConnected>(2).size(), 2u);
}

// The level of each audio message connection `index` received, in order.
std::vector<std::int16_t> levels(const SpeechConnectionRecord& r) {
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
  server_.script(SpeechScript{});
  server_.script(second);
  auto capture_start = seconds_since_epoch(clock_->system_now());
  start(TranscriptionMode::Notes);
  const std::int16_t before = to_pcm16(0.25f), during = to_pcm16(0.5f), after = to_pcm16(0.75f);
  auto frame = [](float level) { return std::vector<float>(320, level); };  // 10 ms, two channels
  std::size_t handed_in = 0;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!server_.wait_for_messages(0, 20, 0ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    if (client_.send_audio(frame(0.25f)).ok()) ++handed_in;
    std::this_thread::yield();
  }
  if (drop)
    server_.drop(0);
  else
    server_.close(1011, "NET-0001", 0);
  ASSERT_EQ(wait_for<event_bus::TranscriptionReconnecting>(1).size(), 1u);
  constexpr std::size_t kDuring = 30;
  for (std::size_t i = 0; i < kDuring; ++i) ASSERT_TRUE(client_.send_audio(frame(0.5f)).ok());
  while (!server_.wait([](const auto& r) { return r.size() >= 2 && r[1].upgraded; }, 10ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    clock_->advance(1s);
  }
  auto later_arrived = [&](const auto& r) {
    auto l = levels(r.at(1));
    return std::find(l.begin(), l.end(), after) != l.end();
  };
  while (!server_.wait(later_arrived, 0ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    (void)client_.send_audio(frame(0.75f));
    std::this_thread::yield();
  }

  auto got = levels(server_.connections().at(1));
  auto first_during = std::find(got.begin(), got.end(), during);
  std::size_t left_over = first_during - got.begin();
  EXPECT_TRUE(std::all_of(got.begin(), first_during, [&](auto l) { return l == before; }));
  ASSERT_GE(got.size(), left_over + kDuring + 1);
  for (std::size_t i = 0; i < kDuring; ++i) EXPECT_EQ(got[left_over + i], during) << i;
  EXPECT_EQ(got[left_over + kDuring], after);

  auto segments = wait_for<event_bus::TranscriptionSegment>(1);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NEAR(segments[0].segment.start,
              capture_start + double(handed_in - left_over) * 0.01 + 0.25, 1e-6);
}

TEST_F(SpeechRoundtrip, AudioOfTheWaitAfterADropGoesFirstAtItsTime) {
  reconnect_keeps_the_wait_audio(true);
}

TEST_F(SpeechRoundtrip, AudioOfTheWaitAfterAClose1011GoesFirstAtItsTime) {
  reconnect_keeps_the_wait_audio(false);
}

TEST_F(SpeechRoundtrip, TurnsBecomeVoiceTranscriptions) {
  SpeechScript script;
  script.results = {{.transcript = "book a", .event = "Update", .after_audio = 1},
                    {.transcript = "book a meeting", .event = "EndOfTurn", .after_audio = 2}};
  server_.script(script);
  start(TranscriptionMode::Voice);
  ASSERT_TRUE(feed_until(0, 2));

  auto turns = wait_for<event_bus::VoiceModeTranscription>(1);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].transcript, "book a meeting");
  EXPECT_EQ(server_.connections().at(0).path, "/transcription/chat/v2/listen");
}

}  // namespace
}  // namespace desktop::services::transcription
