/*
 * Forwards microphone chunks to the transcription service one at a time, in the order received,
 * until the queue answers without a chunk. A failed send does not end the loop.
 */
#include "audio/manager/chat_processor.h"

#include "runtime/log.h"
#include "runtime/throttle.h"
#include "services/transcription/transcription_service.h"

namespace desktop::audio::manager {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::worker";

}  // namespace

boost::asio::awaitable<void> run_chat_processor(
    ChunkReceiver mic_rx,
    std::shared_ptr<services::transcription::TranscriptionService> transcription) {
  log::debug(kTarget, "🎤 Chat mode processor started - mic only");
  runtime::OccurrenceCounter failures;
  for (;;) {
    auto next = mic_rx.recv();
    auto chunk = co_await std::move(next);
    if (!chunk) break;
    if (chunk->size() == 0) continue;
    const auto sent = transcription->send_audio(chunk->samples());
    if (sent.ok()) continue;
    // The failed chunk is not sent again. The counter decides which failures are logged, and the
    // line carries the occurrence number it answers.
    if (auto n = failures.record()) {
      log::error(kTarget, "Failed to send audio to transcription (occurrence {}): {}", *n,
                 sent.error().display());
    }
  }
  log::debug(kTarget, "🎤 Chat mode processor stopped");
}

}  // namespace desktop::audio::manager
