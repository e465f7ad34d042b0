/*
 * Runs the chat-mode processor as a task that takes audio chunks from a queue and passes them to a
 * fake transcription client. The runtime has no threads of its own, so the task moves on when a
 * test polls it. Tests queue chunks, settle, then look at what the client received and what was
 * logged.
 */
#include "audio/manager/chat_processor.h"

#include <gtest/gtest.h>

#include "fakes/fake_transcription_service.h"
#include "fakes/log_capture.h"
#include "runtime/runtime.h"

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;

struct ChatProcessor : ::testing::Test {
  runtime::Runtime rt{{.name = "chat-test", .threads = 0}};
  std::shared_ptr<fakes::FakeTranscriptionService> client =
      std::make_shared<fakes::FakeTranscriptionService>();
  fakes::LogCapture logs{log::Level::Debug};
  ChunkQueue queue = make_chunk_queue();
  // Declared last because it uses the runtime, client and queue above. The receiving half moves
  // into the task; the fixture keeps the sender.
  runtime::JoinHandle<void> task = rt.spawn(run_chat_processor(std::move(queue.rx), client));

  void settle() {
    // Polls until a pass finds nothing to do, so everything queued has been handled on return.
    while (rt.poll() > 0) {
    }
  }
  void send(std::vector<float> chunk) { ASSERT_TRUE(queue.tx->try_send(chunk).ok()); }
  bool ended() { return task.wait_for(0ns).ok(); }
};

TEST_F(ChatProcessor, FailedSendsAreLoggedAtPowerOfTwoOccurrences) {
  client->fail_sends_with(fakes::FakeTranscriptionService::Error::audio_send_failed("gone"));
  // Seven failures log occurrences 1, 2 and 4; the next line would come at 8. All seven chunks
  // still reach the client, so an error does not stop the processor.
  for (int i = 0; i < 7; ++i) send(std::vector<float>(1024, 0.1f));
  settle();
  EXPECT_EQ(client->sent().size(), 7u);
  EXPECT_EQ(logs.count("Failed to send audio to transcription (occurrence ", log::Level::Error),
            3u);
  for (int n : {1, 2, 4}) {
    EXPECT_TRUE(logs.contains(fmt::format("(occurrence {}): ", n))) << n;
  }
}

TEST_F(ChatProcessor, EmptyChunksAreSkippedAndQueuedChunksGoOutBeforeTheEnd) {
  settle();
  EXPECT_TRUE(logs.contains("🎤 Chat mode processor started - mic only", log::Level::Debug));
  send({});
  send({0.25f, -0.5f});
  send({});
  send({0.75f});
  // Dropping the sender is what ends the task, but chunks already queued are delivered first.
  queue.tx.reset();  // closed with chunks still queued
  settle();
  ASSERT_TRUE(ended());
  EXPECT_EQ(client->sent(), (std::vector<std::vector<float>>{{0.25f, -0.5f}, {0.75f}}));
  EXPECT_FALSE(logs.contains("Failed to send"));
  EXPECT_TRUE(logs.contains("🎤 Chat mode processor stopped", log::Level::Debug));
}

}  // namespace
}  // namespace desktop::audio::manager
