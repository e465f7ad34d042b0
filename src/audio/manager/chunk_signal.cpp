/*
 * Takes each microphone chunk through echo cancellation, then feeds the raw, processed and
 * reference signals to the tape, session statistics, health window, watchdog and level meters.
 * System audio that comes without a microphone chunk takes a shorter path with zeros in the
 * microphone's place. Both paths share the system meter and the throttle on published levels. The
 * interleaving functions at the end stand apart from that state and build the stereo stream from a
 * processed chunk and its reference.
 */
#include "audio/manager/chunk_signal.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "audio/manager/health_window.h"
#include "audio/tape.h"
#include "runtime/log.h"
#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager {
namespace {

namespace bus = services::event_bus;

// The processor's own lines: the stage is a part of it.
constexpr std::string_view kTarget = "desktop_lib::audio::manager::multichannel_processor";
constexpr double kSystemAbsentSecs = 1.984;  // 31 chunks of 64 ms
constexpr float kSystemPresentRms = 5e-4f;

// Shared by all instances and reset by the constructor, so occurrence numbers restart with a new
// ChunkSignal.
runtime::OccurrenceCounter g_empty_mic_chunks;

struct Measure {
  float rms = 0, peak = 0;
};

// Sums in double to limit rounding over a long chunk. A NaN sample makes rms NaN but leaves peak
// alone, since std::max keeps its first argument, so callers test rms for finiteness.
Measure measure(std::span<const float> x) {
  if (x.empty()) return {};
  double sum = 0;
  float peak = 0;
  for (float s : x) {
    sum += double(s) * double(s);
    peak = std::max(peak, std::fabs(s));
  }
  return {float(std::sqrt(sum / double(x.size()))), peak};
}

}  // namespace

// The clock parameter is moved from early in this list, so the later initialisers use clock_,
// which has to be declared before them.
ChunkSignal::ChunkSignal(std::uint32_t session, std::shared_ptr<Clock> clock,
                         std::shared_ptr<bus::EventBus> bus, MakeCanceller make_canceller,
                         std::unique_ptr<EchoCanceller> canceller, bool active)
    : session_(session),
      clock_(std::move(clock)),
      bus_(std::move(bus)),
      make_canceller_(std::move(make_canceller)),
      canceller_(std::move(canceller)),
      active_(active),
      stats_(session_, [c = clock_] { return c->now(); }),
      clipping_limiter_(std::chrono::seconds(30), [c = clock_] { return c->now(); }),
      last_levels_at_(clock_->now()) {
  g_empty_mic_chunks.reset();
}

void ChunkSignal::flush_tape() {
  if (tape_) tape_->request_flush();
}

// Only a change from off to on builds a new canceller, which starts without the state of the one
// set aside. Repeating the current setting keeps the filter.
void ChunkSignal::set_active(bool active) {
  if (active && !active_) rebuild();
  active_ = active;
}

void ChunkSignal::rebuild() {
  canceller_ = make_canceller_();
  // Written with the taped frames, so a recording shows where the filter was replaced.
  ++filter_generation_;
}

std::optional<EchoStats> ChunkSignal::statistics() const {
  if (!active_) return std::nullopt;
  return canceller_->statistics();
}

// The view points into a shared buffer and holds only until a call with another length.
std::span<const float> ChunkSignal::silence(std::size_t frames) {
  if (zero_chunk_.size() != frames) zero_chunk_.assign(frames, 0.0f);
  return zero_chunk_;
}

// The result views either processed_ or the caller's own m, so it must be used before the next
// call and while m lives.
std::span<const float> ChunkSignal::mic(std::span<const float> m, std::span<const float> s,
                                        bool system_closed, HealthWindow& window) {
  if (m.empty()) {
    if (auto n = g_empty_mic_chunks.record()) {
      log::debug(kTarget, "Mic frame empty - skipping (occurrence {})", *n);
    }
    return {};
  }
  // A chunk whose reference is late while system audio arrives still goes through the canceller,
  // beside silence: its echo is of references already given, and the canceller's output keeps
  // its one frame of latency instead of jumping back and forth by it around the gap.
  const bool gap = s.empty() && system_arriving_;
  // system_arriving_ still holds the state before this chunk, as it is updated further down. The
  // empty chunk that completes the absence count is therefore still cancelled, and passthrough
  // begins with the next one.
  const bool cancel = active_ && (!s.empty() || gap);
  // Sized on the first chunk of a length: every later one of it reuses the buffer.
  if (processed_.size() < m.size()) processed_.resize(m.size());
  // The buffer never shrinks, so the view is cut to this chunk; otherwise a shorter chunk would
  // carry the tail of an earlier one.
  const std::span<float> processed = std::span(processed_).first(m.size());
  if (gap && cancel) {
    if (zero_reference_.size() != m.size()) zero_reference_.assign(m.size(), 0.0f);
    canceller_->process_into(m, zero_reference_, processed);
  } else if (cancel) {
    canceller_->process_into(m, s, processed);
  }
  const std::span<const float> p = cancel ? std::span<const float>(processed) : m;

  if (tape_) {
    tape_->record_frame(m, s, p,
                        {.mic_len = m.size(),
                         .sys_len_raw = s.size(),
                         .session = session_,
                         .filter_gen = filter_generation_,
                         .aec_active = active_,
                         .padded = s.size() < m.size(),
                         .truncated = s.size() > m.size()});
  }
  const Measure raw = measure(m), post = measure(p), ref = measure(s);
  stats_.record_mic_chunk(raw.rms, raw.peak, post.rms, post.peak, ref.rms, !s.empty());
  const auto linear = cancel ? canceller_->linear_output() : std::span<const float>();
  // Without linear output of matching length, as in passthrough, the raw level stands in for it.
  const float linear_rms = linear.size() == m.size() ? measure(linear).rms : raw.rms;
  if (std::isfinite(raw.rms) && std::isfinite(post.rms) && std::isfinite(ref.rms) &&
      std::isfinite(linear_rms)) {
    window.accumulate({raw.rms, raw.peak, post.rms, post.peak, ref.rms, ref.peak}, linear_rms);
  }

  if (!s.empty()) {
    system_absent_ = 0;
    if (!system_arriving_) {
      system_arriving_ = true;
      log::info(kTarget, "🔊 System audio frames STARTED arriving (AEC reference active)");
    }
  } else if (++system_absent_ >= kSystemAbsentChunks && system_arriving_) {
    system_arriving_ = false;
    log::info(kTarget, "🔇 System audio frames STOPPED arriving for {:.0f}s (mic passthrough)",
              kSystemAbsentSecs);
  }
  stats_.watchdog().observe(raw.rms, ref.rms >= kSystemPresentRms);

  const auto mic_bands = mic_meter_.process(p);
  if (!s.empty()) {
    system_bands_ = system_meter_.process(s);
  } else if (system_absent_ >= kSystemAbsentChunks) {
    // Through a short gap the bands hold their last values. After it, the empty input lets them
    // fall by a quarter per chunk: 0.8, 0.6, 0.45.
    system_bands_ = system_meter_.process({});
  }
  publish_levels(mic_bands, system_closed);

  if (!s.empty() && post.peak > 1.0f && post.peak > raw.peak) {
    const auto verdict = clipping_limiter_.check();
    if (verdict.allowed) {
      const std::string more = verdict.suppressed > 0
                                   ? fmt::format(", {} more suppressed", verdict.suppressed)
                                   : std::string();
      log::warn(kTarget,
                "📢 POST-AEC CLIPPING: peak {:.2f} exceeds full scale, raw mic peak was {:.2f} "
                "(sys {:.4f}){}",
                post.peak, raw.peak, ref.rms, more);
    }
  }
  return p;
}

// Leaves the absence counter, canceller and watchdog untouched, as they follow microphone chunks
// only. The microphone's levels go out as zeros without passing through its meter, which keeps its
// smoothing state.
void ChunkSignal::system_only(std::span<const float> s, bool system_closed) {
  if (s.empty()) return;
  const auto zeros = silence(s.size());
  stats_.record_sys_only_chunk(measure(s).rms);
  if (tape_) {
    tape_->record_frame(zeros, s, zeros,
                        {.mic_len = s.size(),
                         .sys_len_raw = s.size(),
                         .session = session_,
                         .filter_gen = filter_generation_});
  }
  system_bands_ = system_meter_.process(s);
  publish_levels(LevelMeter::Levels{}, system_closed);
}

void ChunkSignal::publish_levels(const LevelMeter::Levels& mic, bool system_closed) {
  const auto now = clock_->now();
  // Levels inside the interval are dropped, not queued. The first can go out one interval after
  // construction.
  if (now - last_levels_at_ < kLevelsInterval) return;
  last_levels_at_ = now;
  records::AudioLevels levels{mic, std::nullopt};
  if (!system_closed) levels.system = system_bands_;
  bus_->publish(levels);
}

std::vector<float> interleave_stereo(std::span<const float> p, std::span<const float> s) {
  std::vector<float> out;
  (void)interleave_stereo_into(p, s, out);
  return out;
}

// The length follows p: a longer s is cut, a shorter one padded with zeros. The result views buf
// and holds until buf changes.
std::span<const float> interleave_stereo_into(std::span<const float> p, std::span<const float> s,
                                              std::vector<float>& buf) {
  if (p.empty()) return {};
  // An empty s also counts as quiet, and so does one whose samples all stay within 0.001; its
  // samples are then replaced by noise.
  const bool comfort =
      std::none_of(s.begin(), s.end(), [](float v) { return std::fabs(v) > 0.001f; });
  if (buf.size() < 2 * p.size()) buf.resize(2 * p.size());
  const std::span<float> out = std::span(buf).first(2 * p.size());
  // The fixed seed gives the same noise in every call, so output depends on input alone.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < p.size(); ++i) {
    out[2 * i] = p[i];
    if (comfort) {
      state = state * 1103515245u + 12345u;
      // The upper 16 bits map to -0.001 up to just under 0.001. The first step gives state
      // 3554416254, upper half 54236, and a sample of about 0.00066.
      out[2 * i + 1] = (float(state >> 16) * (1.0f / 32768.0f) - 1.0f) * 0.001f;
    } else {
      out[2 * i + 1] = i < s.size() ? s[i] : 0.0f;
    }
  }
  return out;
}

}  // namespace desktop::audio::manager
