// Where the speech service's results lie on the capture's timeline. A connection counts its
// results from its own first sample; the stream task tells this where each connection's audio
// starts among the samples handed in since the start, and where it jumps past audio the queue's
// bound dropped, so results after a jump keep their true times. It also remembers, per channel,
// how far final results have answered the audio: a connection that replays audio a dropped one
// left unanswered repeats words of what had been answered, and those are left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace desktop::services::transcription {

class StreamTimeline {
 public:
  using SystemTime = std::chrono::system_clock::time_point;

  // A new start of `generation`: its capture start, the samples a second it hands in (all
  // channels together) and its channel count. Calls of older generations are ignored after it.
  void begin(std::uint64_t generation, std::optional<SystemTime> capture_start,
             double samples_per_second, std::uint32_t channels);
  std::optional<SystemTime> capture_start() const;
  void set_capture_start(std::optional<SystemTime> at);

  // A connection's first sample is sample `at` of the start.
  void connection_opened(std::uint64_t generation, std::uint64_t at);
  // After `sent` samples on the connection its audio goes on at sample `at` of the start.
  void audio_jumped(std::uint64_t generation, std::uint64_t sent, std::uint64_t at);

  // A word's times in the connection's audio.
  struct WordSpan {
    double start = 0.0, end = 0.0;
  };
  struct Placed {
    double seconds = 0.0;       // after the capture start, of the first word kept
    bool repeat = false;        // nothing in it that its channel's finals had not answered
    std::size_t kept_from = 0;  // the first word kept
  };
  // A final result on `channel` at `start` for `duration` seconds of the connection's audio,
  // with its words' times: the words ending where its channel's finals had answered already are
  // a replay's second take and left out. Without word times it is kept whole. Marks its channel
  // answered up to the result's end.
  Placed place_final(std::uint32_t channel, double start, double duration,
                     std::span<const WordSpan> words = {});
  // A turn has no word times: one mostly inside what its channel answered is a repeat.
  Placed place_turn(double start, double duration);
  // The first sample of the start that some channel has no final result for yet.
  std::uint64_t answered_until() const;

 private:
  struct Knot {
    double connection = 0.0;  // seconds of the connection's audio
    double capture = 0.0;     // seconds after the capture start
  };
  double capture_seconds(double connection_seconds) const;
  double& answered_on(std::uint32_t channel);

  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::optional<SystemTime> capture_start_;
  double per_second_ = 32000.0;
  std::vector<Knot> knots_;         // the current connection's, in order
  std::vector<double> answered_{};  // per channel, seconds after the capture start
};

}  // namespace desktop::services::transcription
