/*
 * Passes stereo audio and skipped time on to the transcription client, and turns failed sends into
 * throttled error lines. The role and reconnecting flags are set from outside, while the client's
 * running state is asked anew on each sending() call. send() does not check sending() itself, so
 * that gate is the caller's to apply.
 */
#include "audio/manager/transcriber_feed.h"

#include <utility>

#include "runtime/log.h"
#include "services/transcription/transcription_service.h"

namespace desktop::audio::manager {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::multichannel_processor";

}  // namespace

TranscriberFeed::TranscriberFeed(
    std::shared_ptr<services::transcription::TranscriptionService> transcription,
    std::shared_ptr<runtime::Clock> clock)
    : transcription_(std::move(transcription)),
      limiter_(std::chrono::seconds(30), [c = std::move(clock)] { return c->now(); }) {}

bool TranscriberFeed::sending() const {
  return transcriber_ && transcription_->is_running();
}

void TranscriberFeed::send(std::span<const float> stereo) {
  auto sent = transcription_->send_audio(stereo);
  if (!sent) log_send_failure(sent.error(), reconnecting_, limiter_);
}

bool TranscriberFeed::send_quiet(std::span<const float> stereo) {
  return transcription_->send_audio(stereo).ok();
}

void TranscriberFeed::skip(std::uint64_t samples) {
  transcription_->skip_audio(samples);
}

void log_send_failure(const services::transcription::TranscriptionClientError& error,
                      bool reconnecting, runtime::RateLimiter& limiter) {
  // Returning before check() keeps failures during a reconnect out of the limiter: they neither
  // use up the allowed line nor add to the suppressed count of the next one.
  if (reconnecting) return;
  const auto verdict = limiter.check();
  if (!verdict.allowed) return;
  if (verdict.suppressed == 0) {
    log::error(kTarget, "Failed to send audio to transcription: {}", error.display());
  } else {
    log::error(kTarget,
               "Failed to send audio to transcription: {} ({} further failures suppressed in the "
               "last 30s)",
               error.display(), verdict.suppressed);
  }
}

}  // namespace desktop::audio::manager
