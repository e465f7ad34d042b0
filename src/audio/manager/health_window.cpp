/*
 * Sums up chunk levels in memory and turns them, at the end of each window, into log lines and at
 * most one silence transition. accumulate() only adds to the figures; evaluate() then logs them,
 * fetches the transcription's word counts, runs the silence decision and publishes its result
 * before it clears the figures. Silent time, grace and the reported flag outlive the window, so a
 * silence can build up over several of them. An onset is published once, and a recovery only after
 * an onset. The members have no lock, so calls must not overlap.
 */
#include "audio/manager/health_window.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "runtime/log.h"
#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager {
namespace {

namespace bus = services::event_bus;

constexpr std::string_view kTarget = "desktop_lib::audio::manager::multichannel_processor";
constexpr float kSpeechRms = 0.01f;
constexpr float kSystemRms = 5e-4f;
constexpr double kSilentMean = 0.001;
constexpr float kSilentPeak = 0.003f;
constexpr std::uint64_t kSpeechChunksForWords = 14;
constexpr double kHeavySuppressionPercent = 60.0;
constexpr std::int32_t kLongEchoDelayMs = 150;

std::string db_or_dash(const std::optional<double>& v) {
  return v ? fmt::format("{:.1f}dB", *v) : std::string("-");
}

// An empty window gives 0 rather than a division by zero.
double mean(double sum, std::uint64_t n) {
  return n == 0 ? 0.0 : sum / double(n);
}

}  // namespace

std::uint64_t whole_seconds(double seconds) {
  // Written as a negated comparison so that NaN gives 0 too; converting it to an unsigned integer
  // would be undefined. 59.5 gives 60.
  if (!(seconds > 0.0)) return 0;
  return std::uint64_t(std::round(seconds));
}

void report_silent_input(bus::EventBus& events, const SilenceTransition& transition,
                         std::string_view reason, const SilenceReportFigures* figures) {
  if (transition.kind == SilenceTransition::Kind::None) return;
  std::string suffix;
  // reset_silence() passes no figures, and its line then ends without them.
  if (figures) {
    suffix = fmt::format(
        " - mic_raw rms={:.6f} peak={:.6f} frames={} | rx finals={} words ch0={} ch1={}",
        figures->raw_mean, figures->raw_peak, figures->chunks,
        figures->transcription.finals_received, figures->transcription.words_ch0,
        figures->transcription.words_ch1);
  }
  if (transition.kind == SilenceTransition::Kind::Onset) {
    log::warn(kTarget, "🔇 Silent input ONSET: kind={} silent_secs={}{}",
              records::name_of(transition.silence), transition.seconds, suffix);
    events.publish(records::CaptureInputSilent{transition.silence, transition.seconds});
    return;
  }
  // The length of the silence goes to the log alone; the recovery event carries no data.
  log::info(kTarget, "🔊 Silent input CLEARED ({}) after {}s{}", reason, transition.seconds, suffix);
  events.publish(records::CaptureInputRecovered{});
}

HealthWindow::HealthWindow(time_point start, double grace_secs, bool muted)
    : start_(start), grace_(std::max(grace_secs, 0.0)), muted_(muted) {}

void HealthWindow::accumulate(const ChunkLevels& c, float linear_rms) {
  WindowFigures& f = figures_;
  ++f.chunks;
  f.raw_rms_sum += c.raw_rms;
  f.processed_rms_sum += c.processed_rms;
  f.raw_peak = std::max(f.raw_peak, c.raw_peak);
  f.processed_peak = std::max(f.processed_peak, c.processed_peak);
  const bool speech = c.raw_rms >= kSpeechRms;
  if (speech) ++f.speech_chunks;
  if (c.system_rms >= kSystemRms) {
    ++f.system_chunks;
    f.system_rms_sum += c.system_rms;
    f.system_peak = std::max(f.system_peak, c.system_peak);
    // Gated on the linear stage's level, not the raw one: loud echo that the linear stage has
    // already removed must not count as speech the suppressor took away.
    if (linear_rms >= kSpeechRms) {
      ++f.speech_with_system_chunks;
      f.speech_with_system_raw_sum += linear_rms;
      f.speech_with_system_processed_sum += c.processed_rms;
    }
  }
}

void HealthWindow::log_levels() const {
  const WindowFigures& f = figures_;
  const double raw_mean = mean(f.raw_rms_sum, f.chunks);
  const double processed_mean = mean(f.processed_rms_sum, f.chunks);
  const double system_mean = mean(f.system_rms_sum, f.system_chunks);
  // Without speech over system audio there is nothing to divide by, and 100% is logged, which also
  // keeps the warning below quiet.
  const bool measured = f.speech_with_system_chunks > 0 && f.speech_with_system_raw_sum > 0.0;
  const double retained =
      measured ? 100.0 * f.speech_with_system_processed_sum / f.speech_with_system_raw_sum : 100.0;
  log::info(kTarget,
            "🔬 Levels 30s: mic_raw rms={:.6f} peak={:.6f} | mic_postAEC rms={:.6f} peak={:.6f} | "
            "sys rms={:.6f} peak={:.6f} | retained={:.1f}%",
            raw_mean, f.raw_peak, processed_mean, f.processed_peak, system_mean, f.system_peak,
            retained);
  // Fifteen such chunks are the least that can warn. Sums of 0.60 before and 0.30 after
  // suppression over 20 chunks give 50.0%, below 60, so the warning is logged.
  if (f.speech_with_system_chunks > kSpeechChunksForWords && f.speech_with_system_raw_sum > 0.0 &&
      retained < kHeavySuppressionPercent) {
    log::warn(
        kTarget,
        "⚠️ AEC heavy suppression: only {:.1f}% of the mic signal survived over {} frames "
        "of speech (raw {:.6f} -> post {:.6f}) while system audio was present - the "
        "canceller may be removing speech",
        retained, f.speech_with_system_chunks, raw_mean, processed_mean);
  }
}

void HealthWindow::log_aec(const EchoStats& stats) const {
  const std::string delay = stats.delay_ms ? std::to_string(*stats.delay_ms) : std::string("-");
  log::info(kTarget, "🎯 AEC3: erle={} echo_return_loss={} delay={}ms", db_or_dash(stats.erle_db),
            db_or_dash(stats.echo_return_loss_db), delay);
  // Strictly above: 150 ms is still quiet, 151 ms warns.
  if (stats.delay_ms && *stats.delay_ms > kLongEchoDelayMs) {
    log::warn(
        kTarget,
        "⚠️ AEC3 echo delay {}ms - echo cancellation may be unable to converge. A Bluetooth "
        "microphone is the usual cause.",
        *stats.delay_ms);
  }
}

// Forgets the silence gathered so far and answers Cleared only if its onset had been reported. The
// seconds are read before the reset: two silent 30 s windows followed by sound give Cleared with
// 60.
SilenceTransition HealthWindow::clear_silence() {
  const double noted = silent_secs_;
  silent_secs_ = 0;
  exact_zero_ = true;
  if (!std::exchange(reported_, false)) return {};
  return {SilenceTransition::Kind::Cleared, {}, whole_seconds(noted)};
}

void HealthWindow::reset_silence(std::string_view reason, bus::EventBus& events) {
  report_silent_input(events, clear_silence(), reason);
}

SilenceTransition HealthWindow::evaluate_silence(double elapsed, bool transcriber,
                                                 const WindowTranscription& words,
                                                 std::string_view& reason) {
  // A client that is not the transcriber, or has just become it, starts over: gathered silence is
  // dropped and a reported one is cleared. The skip lasts one evaluation, and grace does not run
  // down here.
  if (!transcriber || skip_) {
    skip_ = false;
    reason = "not_transcriber";
    return clear_silence();
  }
  // A window with no measured chunks, or one that ends muted, proves nothing either way, so silent
  // time, grace and the reported flag stay as they are.
  if (figures_.chunks == 0 || muted_) return {};
  grace_ = std::max(grace_ - elapsed, 0.0);
  const double raw_mean = mean(figures_.raw_rms_sum, figures_.chunks);
  // All three must hold. A single peak of 0.003 or one word recognised on the microphone's channel
  // is enough to count as sound, however low the mean.
  const bool silent =
      raw_mean < kSilentMean && figures_.raw_peak < kSilentPeak && words.words_ch0 == 0;
  if (!silent) {
    const bool was_reported = reported_;
    const SilenceTransition cleared = clear_silence();
    // Only a silence that had been reported earns the long grace, which keeps a microphone that
    // goes on and off from raising onsets again and again. At 30 s a window it takes 20 evaluated
    // windows to run out.
    if (was_reported) grace_ = kGraceAfterRecoverySecs;
    reason = "sound_returned";
    return cleared;
  }
  silent_secs_ += elapsed;
  // One non-zero sample peak anywhere in the run makes the whole silence LowLevel, until
  // clear_silence() sets the flag again.
  exact_zero_ = exact_zero_ && figures_.raw_peak == 0.0f;
  // Silent time also grows during grace, so an onset can come in the very window where grace ends.
  // Without grace, the first 30 s window gives 30 and nothing, the second gives 60 and the onset.
  if (silent_secs_ < kOnsetSecs || grace_ > 0.0 || reported_) return {};
  reported_ = true;
  return {SilenceTransition::Kind::Onset,
          exact_zero_ ? records::SilenceKind::ExactZero : records::SilenceKind::LowLevel,
          whole_seconds(silent_secs_)};
}

void HealthWindow::evaluate(time_point now, const Inputs& inputs, bus::EventBus& events) {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  log::trace(kTarget, "🩺 Mic health: {} frames in {:.0f}s ({:.1f} fps)", mic_chunks_, elapsed,
             elapsed > 0.0 ? double(mic_chunks_) / elapsed : 0.0);
  if (figures_.chunks > 0) log_levels();
  if (inputs.aec) log_aec(*inputs.aec);

  // The mark is normally set while chunks are handled. With no chunk in the window nothing could
  // set it that way, so the current role is asked for instead.
  const bool transcriber =
      transcriber_mark_ || (mic_chunks_ == 0 && inputs.transcriber_now && inputs.transcriber_now());
  // Must run before the silence decision, which needs the microphone's word count.
  const WindowTranscription words =
      inputs.tick
          ? inputs.tick(elapsed, figures_.speech_chunks > kSpeechChunksForWords, transcriber)
          : WindowTranscription{};
  std::string_view reason;
  const SilenceTransition transition = evaluate_silence(elapsed, transcriber, words, reason);
  const SilenceReportFigures report{mean(figures_.raw_rms_sum, figures_.chunks), figures_.raw_peak,
                                    figures_.chunks, words};
  report_silent_input(events, transition, reason, &report);

  // Cleared last, since the report above still reads these figures. The next window starts at the
  // same instant this one ended, so no time is lost between them.
  transcriber_mark_ = false;
  figures_ = {};
  mic_chunks_ = 0;
  start_ = now;
}

}  // namespace desktop::audio::manager
