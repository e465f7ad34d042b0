// The stream's far end: what the processor hands the transcription client, only while this
// client is the transcriber and the client runs. A failed send is told at most once in 30 s, with
// the count of those left untold, and not at all while the client reconnects.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "runtime/clock.h"
#include "runtime/throttle.h"

namespace desktop::services::transcription {
class TranscriptionService;
class TranscriptionClientError;
}  // namespace desktop::services::transcription

namespace desktop::audio::manager {

class TranscriberFeed {
 public:
  TranscriberFeed(std::shared_ptr<services::transcription::TranscriptionService> transcription,
                  std::shared_ptr<runtime::Clock> clock);

  // The processor's own view of the role: audio goes out only while it is set.
  bool transcriber() const { return transcriber_; }
  void set_transcriber(bool transcriber) { transcriber_ = transcriber; }
  bool reconnecting() const { return reconnecting_; }
  void set_reconnecting(bool reconnecting) { reconnecting_ = reconnecting; }

  // Whether the stream goes out now.
  bool sending() const;
  // A stereo pair; the chunk is not retried.
  void send(std::span<const float> stereo);
  // Audio that only keeps the stream's time: a refusal answers false and is no failure worth a
  // line.
  bool send_quiet(std::span<const float> stereo);
  // `samples` (all channels) told to the client as skipped time.
  void skip(std::uint64_t samples);

 private:
  std::shared_ptr<services::transcription::TranscriptionService> transcription_;
  bool transcriber_ = false;
  bool reconnecting_ = false;
  runtime::RateLimiter limiter_;
};

// The throttled line of a failed send; nothing while the client reconnects.
void log_send_failure(const services::transcription::TranscriptionClientError& error,
                      bool reconnecting, runtime::RateLimiter& limiter);

}  // namespace desktop::audio::manager
