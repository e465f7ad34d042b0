// The processor's slow half: figures gathered per microphone chunk over 30 s windows, the health
// lines logged at the end of each window, and the silence detection that tells the page when the
// microphone has gone quiet and when sound has returned. Runs on the processor's task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "audio/manager/echo_canceller.h"
#include "records/app_event.h"

namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::audio::manager {

// Measurements of one counted microphone chunk and its paired system chunk.
struct ChunkLevels {
  float raw_rms = 0, raw_peak = 0;
  float processed_rms = 0, processed_peak = 0;
  float system_rms = 0, system_peak = 0;
};

struct WindowFigures {
  std::uint64_t chunks = 0;
  double raw_rms_sum = 0, processed_rms_sum = 0;
  float raw_peak = 0, processed_peak = 0;
  std::uint64_t speech_chunks = 0;
  std::uint64_t system_chunks = 0;
  double system_rms_sum = 0;
  float system_peak = 0;
  std::uint64_t speech_with_system_chunks = 0;
  double speech_with_system_raw_sum = 0, speech_with_system_processed_sum = 0;
};

// What the transcription statistics say of the window just closed.
struct WindowTranscription {
  std::uint64_t finals_received = 0;
  std::uint64_t words_ch0 = 0;  // the microphone
  std::uint64_t words_ch1 = 0;  // the system audio
};

struct SilenceTransition {
  enum class Kind { None, Onset, Cleared };
  Kind kind = Kind::None;
  records::SilenceKind silence = records::SilenceKind::ExactZero;
  std::uint64_t seconds = 0;
};

// The figures the silence lines end with.
struct SilenceReportFigures {
  double raw_mean = 0;
  float raw_peak = 0;
  std::uint64_t chunks = 0;
  WindowTranscription transcription;
};

// Logs and publishes a transition; nothing for Kind::None.
void report_silent_input(services::event_bus::EventBus& bus, const SilenceTransition& transition,
                         std::string_view reason, const SilenceReportFigures* figures = nullptr);

// Seconds as the events carry them: rounded half away from zero, negatives 0.
std::uint64_t whole_seconds(double seconds);

class HealthWindow {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kLength{30};
  static constexpr double kOnsetSecs = 60.0;
  static constexpr double kGraceAfterRecoverySecs = 600.0;

  // What the evaluation asks of the processor.
  struct Inputs {
    // The canceller's statistics while echo cancellation is active.
    std::optional<EchoStats> aec;
    // Whether this client is the transcriber now (CaptureState and the running client), for a
    // window in which no microphone chunk arrived.
    std::function<bool()> transcriber_now;
    // The transcription statistics' window tick.
    std::function<WindowTranscription(double secs, bool mic_speech, bool transcriber)> tick;
  };

  HealthWindow(time_point start, double grace_secs, bool muted);

  // Every microphone chunk taken from the queue, empty ones included.
  void count_mic_chunk() { ++mic_chunks_; }
  void mark_transcriber() { transcriber_mark_ = true; }
  // The next window's silence evaluation is skipped: this client just became the transcriber.
  void arm_skip() { skip_ = true; }
  void accumulate(const ChunkLevels& levels) { accumulate(levels, levels.raw_rms); }
  // `linear_rms`: what the canceller's linear stage left of the microphone (its echo estimate
  // taken out, before any suppression). The heavy-suppression figures judge the suppressor by
  // it: echo alone leaves almost nothing there, near speech stays.
  void accumulate(const ChunkLevels& levels, float linear_rms);

  bool due(time_point now) const { return now - start_ >= kLength; }
  // Ends the window at `now` (the tick's own instant) and starts the next one there.
  void evaluate(time_point now, const Inputs& inputs, services::event_bus::EventBus& bus);
  void reset_silence(std::string_view reason, services::event_bus::EventBus& bus);

  bool muted() const { return muted_; }
  void set_muted(bool muted) { muted_ = muted; }
  double grace() const { return grace_; }
  const WindowFigures& figures() const { return figures_; }

 private:
  void log_levels() const;
  void log_aec(const EchoStats& stats) const;
  SilenceTransition evaluate_silence(double elapsed, bool transcriber,
                                     const WindowTranscription& words, std::string_view& reason);
  SilenceTransition clear_silence();

  time_point start_;
  WindowFigures figures_;
  std::uint64_t mic_chunks_ = 0;
  bool transcriber_mark_ = false;
  bool skip_ = false;

  double silent_secs_ = 0;
  double grace_;
  bool exact_zero_ = true;
  bool reported_ = false;
  bool muted_;
};

}  // namespace desktop::audio::manager
