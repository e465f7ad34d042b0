/*
 * Checks when the feed passes audio on to the transcription client and how it reports sends that
 * fail. The fixture joins the feed to a fake client that records what reaches it, a virtual clock
 * for the throttle window and a log capture for the error lines.
 */
#include "audio/manager/transcriber_feed.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fakes/fake_transcription_service.h"
#include "fakes/log_capture.h"

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;
using Error = fakes::FakeTranscriptionService::Error;

struct Feed : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<fakes::FakeTranscriptionService> client =
      std::make_shared<fakes::FakeTranscriptionService>();
  fakes::LogCapture logs{log::Level::Debug};
  TranscriberFeed feed{client, clock};
  const std::vector<float> pair = std::vector<float>(2048, 0.1f);
};

TEST_F(Feed, SendsOnlyWhileTheTranscriberWithItsClientRunning) {
  struct Case {
    bool transcriber, running, sending;
  };
  const Case cases[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.transcriber << c.running);
    feed.set_transcriber(c.transcriber);
    client->set_running(c.running);
    EXPECT_EQ(feed.sending(), c.sending);
  }
}

// At most one line in 30 s, the next one with the count of those left untold; none while the
// client reconnects, and none, nor a count, for audio that only keeps the time.
TEST_F(Feed, AFailedSendIsToldThrottledAndNotWhileReconnecting) {
  client->fail_sends_with(Error::audio_send_failed("queue gone"));
  feed.set_reconnecting(true);
  // Silent because of the reconnect, and not counted either: the first line told below carries no
  // suppressed count.
  feed.send(pair);
  EXPECT_FALSE(logs.contains("Failed to send audio"));
  feed.set_reconnecting(false);
  EXPECT_FALSE(feed.send_quiet(pair));
  EXPECT_FALSE(logs.contains("Failed to send audio"));
  feed.send(pair);
  EXPECT_EQ(logs.count("Failed to send audio to transcription: ", log::Level::Error), 1u);
  EXPECT_FALSE(logs.contains("suppressed"));
  // Ten seconds in, the window is still open: the loud failure is held back and counted, the quiet
  // one is not. Twenty more make exactly 30 s since the told line, which is enough for the next,
  // with a count of 1.
  clock->advance(10s);
  feed.send(pair);
  (void)feed.send_quiet(pair);
  EXPECT_EQ(logs.count("Failed to send audio to transcription: "), 1u);
  clock->advance(20s);
  feed.send(pair);
  EXPECT_EQ(logs.count("(1 further failures suppressed in the last 30s)", log::Level::Error), 1u);
  // Four loud and two quiet sends: throttling holds back log lines, not audio.
  EXPECT_EQ(client->sent().size(), 6u) << "each went to the client once";
}

TEST_F(Feed, QuietAudioAndSkippedTimeReachTheClient) {
  EXPECT_TRUE(feed.send_quiet(pair));
  feed.skip(4096);
  ASSERT_EQ(client->sent().size(), 1u);
  ASSERT_EQ(client->skips().size(), 1u);
  EXPECT_EQ(client->skips()[0].samples, 4096u);
  // The client must see the skip after the one block already sent, so the order of audio and
  // skipped time is kept.
  EXPECT_EQ(client->skips()[0].before, 1u);
}

}  // namespace
}  // namespace desktop::audio::manager
