/*
 * Checks how measurements of audio chunks become counters, a one-line session summary and warnings
 * about a silent microphone. Time comes from a virtual clock handed in as a function, so sessions
 * of a minute run at once and durations are exact. Results are read either from the counters or
 * from captured log lines, which are reduced to one log target and compared as whole lists. An
 * extra, missing or reordered line therefore fails a test just as a wrong text does.
 */
#include "audio/manager/capture_stats.h"

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "runtime/clock.h"

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;

// Lines are matched on this exact target, so renaming it in the logging code would make the
// captured lists come back empty.
constexpr std::string_view kTarget = "desktop_lib::audio::manager::capture_stats";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Line {
  log::Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Keeps the order of logging and drops other targets, so that unrelated messages cannot disturb
// the exact comparisons.
std::vector<Line> lines(const fakes::LogCapture& logs) {
  std::vector<Line> out;
  for (auto& e : logs.entries())
    if (e.target == kTarget) out.push_back({e.level, e.message});
  return out;
}

NowSource now_of(const runtime::VirtualClock& clock) {
  // Holds a reference, not a copy: the clock must outlive the object given this function, and
  // later advances are seen through it.
  return [&clock] { return clock.now(); };
}

// The summary's lines, with the given level switched on.
std::vector<Line> summary(const CaptureStats& stats, log::Level level = log::Level::Info) {
  // The capture opens just before the summary is logged, so lines from earlier recording calls are
  // not in the result.
  fakes::LogCapture logs(level);
  stats.log_summary("aec3", "processor_exit");
  return lines(logs);
}

std::vector<Line> info(std::string message) {
  return {{log::Level::Info, std::move(message)}};
}

TEST(CaptureStats, SummaryOfASessionThatHandledNothing) {
  runtime::VirtualClock clock;
  CaptureStats stats(7, now_of(clock));
  // The summary reports whole seconds, so 125.4 s reads as 125s. With no chunks at all, every
  // ratio and mean has to come out as zero rather than as a division by zero.
  clock.advance(125400ms);
  EXPECT_EQ(summary(stats),
            info("📋 Capture summary: session=7 reason=processor_exit duration=125s engine=aec3 "
                 "mic_frames=0 sys_only_frames=0 mic_silent=0.0% mic_rms_mean=0.000000 "
                 "mic_peak=0.000 sys_present=0.0% sys_rms_mean=0.000000 "
                 "postaec_rms_mean=0.000000 postaec_peak=0.000 clipped_frames=0 nonfinite=0"));
  // The summary is an Info line, so with the level raised to Warn nothing is written.
  EXPECT_TRUE(summary(stats, log::Level::Warn).empty());
}

TEST(CaptureStats, SummaryAveragesOverTheRightChunks) {
  runtime::VirtualClock clock;
  CaptureStats stats(2, now_of(clock));
  // Microphone means divide by the 2 microphone chunks: (0.1 + 0.0001) / 2 = 0.050050. System
  // audio is present in 1 + 2 of 4 chunks, 75%, but its mean takes the two active ones: (0.2 +
  // 0.3) / 2 = 0.25.
  stats.record_mic_chunk(0.1f, 0.5f, 0.05f, 0.4f, 0.2f, true);
  stats.record_mic_chunk(1e-4f, 0.001f, 1e-4f, 0.001f, 0.0f, false);
  stats.record_sys_only_chunk(0.3f);
  stats.record_sys_only_chunk(1e-4f);  // present, not active
  clock.advance(2400ms);
  // sys_present counts system-only chunks over mic + system-only; sys_rms_mean only the active.
  EXPECT_EQ(summary(stats),
            info("📋 Capture summary: session=2 reason=processor_exit duration=2s engine=aec3 "
                 "mic_frames=2 sys_only_frames=2 mic_silent=50.0% mic_rms_mean=0.050050 "
                 "mic_peak=0.500 sys_present=75.0% sys_rms_mean=0.250000 "
                 "postaec_rms_mean=0.025050 postaec_peak=0.400 clipped_frames=0 nonfinite=0"));
}

// Fields stand in the order of the arguments of `record_mic_chunk`, so the table rows read like
// calls. `post` values are those after echo cancellation.
struct MicChunk {
  float raw_rms, raw_peak, post_rms, post_peak, sys_rms;
  bool has_sys;
};
struct SysOnly {
  float sys_rms;
};
using Call = std::variant<MicChunk, SysOnly>;

struct CountCase {
  std::string name;
  Call call;
  CaptureCounts expected;
};

// Sets the counters and leaves sums and peaks at their defaults; the count tests compare sums and
// peaks just for non-finite chunks.
CaptureCounts counts(std::uint64_t mic, std::uint64_t silent, std::uint64_t present,
                     std::uint64_t active, std::uint64_t clipped, std::uint64_t nonfinite,
                     std::uint64_t sys_only = 0) {
  CaptureCounts c;
  c.mic_frames = mic;
  c.mic_silent_frames = silent;
  c.sys_present_frames = present;
  c.sys_active_frames = active;
  c.clipped_frames = clipped;
  c.nonfinite_frames = nonfinite;
  c.sys_only_frames = sys_only;
  return c;
}

TEST(CaptureStats, CountsChunksByTheirMeasurements) {
  // One call per row, with values on both sides of each limit. A level of exactly 5e-4 is neither
  // silent nor inactive. Clipping needs system audio, a processed peak above 1.0 and one above the
  // raw peak: 0.9 to 1.2 counts, 1.3 to 1.2 does not. A non-finite RMS raises its own counter and
  // no other, not even the number of frames.
  const std::vector<CountCase> cases = {
      {"plain chunk with system audio", MicChunk{0.1f, 0.5f, 0.1f, 0.5f, 0.1f, true},
       counts(1, 0, 1, 1, 0, 0)},
      {"non-finite processed RMS", MicChunk{0.1f, 0.5f, kNaN, 0.5f, 0.1f, true},
       counts(0, 0, 0, 0, 0, 1)},
      {"infinite raw RMS", MicChunk{kInf, 0.5f, 0.1f, 0.5f, 0.1f, true}, counts(0, 0, 0, 0, 0, 1)},
      {"infinite system RMS", MicChunk{0.1f, 0.5f, 0.1f, 0.5f, -kInf, true},
       counts(0, 0, 0, 0, 0, 1)},
      {"microphone RMS exactly at the threshold is not silent",
       MicChunk{5e-4f, 0.01f, 5e-4f, 0.01f, 0.0f, false}, counts(1, 0, 0, 0, 0, 0)},
      {"microphone RMS just below is silent", MicChunk{4.99e-4f, 0.01f, 4.99e-4f, 0.01f, 0, false},
       counts(1, 1, 0, 0, 0, 0)},
      {"system RMS exactly at the threshold is active",
       MicChunk{0.1f, 0.5f, 0.1f, 0.5f, 5e-4f, true}, counts(1, 0, 1, 1, 0, 0)},
      {"quiet system chunk is present, not active", MicChunk{0.1f, 0.5f, 0.1f, 0.5f, 1e-4f, true},
       counts(1, 0, 1, 0, 0, 0)},
      {"clipped by echo cancellation", MicChunk{0.1f, 0.9f, 0.1f, 1.2f, 0.1f, true},
       counts(1, 0, 1, 1, 1, 0)},
      {"over full scale but below the raw peak", MicChunk{0.1f, 1.3f, 0.1f, 1.2f, 0.1f, true},
       counts(1, 0, 1, 1, 0, 0)},
      {"over full scale without system audio", MicChunk{0.1f, 0.9f, 0.1f, 1.2f, 0.0f, false},
       counts(1, 0, 0, 0, 0, 0)},
      {"exactly full scale", MicChunk{0.1f, 0.5f, 0.1f, 1.0f, 0.1f, true},
       counts(1, 0, 1, 1, 0, 0)},
      {"system-only chunk", SysOnly{0.1f}, counts(0, 0, 1, 1, 0, 0, 1)},
      {"quiet system-only chunk", SysOnly{1e-4f}, counts(0, 0, 1, 0, 0, 0, 1)},
      {"non-finite system-only chunk", SysOnly{kNaN}, counts(0, 0, 0, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    // No clock is passed because the counters do not depend on time. A new object per row keeps
    // the expected numbers down to the effect of one call.
    CaptureStats stats(1);
    if (auto* m = std::get_if<MicChunk>(&c.call))
      stats.record_mic_chunk(m->raw_rms, m->raw_peak, m->post_rms, m->post_peak, m->sys_rms,
                             m->has_sys);
    else
      stats.record_sys_only_chunk(std::get<SysOnly>(c.call).sys_rms);
    const auto& got = stats.counts();
    const auto& want = c.expected;
    EXPECT_EQ(got.mic_frames, want.mic_frames) << c.name;
    EXPECT_EQ(got.sys_only_frames, want.sys_only_frames) << c.name;
    EXPECT_EQ(got.mic_silent_frames, want.mic_silent_frames) << c.name;
    EXPECT_EQ(got.sys_present_frames, want.sys_present_frames) << c.name;
    EXPECT_EQ(got.sys_active_frames, want.sys_active_frames) << c.name;
    EXPECT_EQ(got.clipped_frames, want.clipped_frames) << c.name;
    EXPECT_EQ(got.nonfinite_frames, want.nonfinite_frames) << c.name;
    // Non-finite chunks stay out of every sum and peak.
    if (want.nonfinite_frames > 0) {
      EXPECT_EQ(got.mic_rms_sum, 0.0) << c.name;
      EXPECT_EQ(got.sys_rms_sum, 0.0) << c.name;
      EXPECT_EQ(got.mic_peak, 0.0f) << c.name;
    }
  }
}

// One microphone chunk seen by the watchdog at a time (seconds from the start).
struct Observation {
  double at;
  float mic_level;
  bool sys_arriving;
};

struct WatchdogCase {
  std::string name;
  std::vector<Observation> observations;
  std::vector<Line> expected;
};

// Chosen on either side of the 5e-4 limit between silence and signal.
constexpr float kSilent = 1e-4f;
constexpr float kSignal = 0.05f;

// Silent chunks every 64 ms from `from` up to `to`.
std::vector<Observation> silent_stretch(double from, double to, bool sys) {
  std::vector<Observation> out;
  // The end is exclusive, so a row can append its own chunk at exactly `to` without a duplicate.
  for (double t = from; t < to; t += 0.064) out.push_back({t, kSilent, sys});
  return out;
}

// Takes the first list by value and appends to that copy, which lets the table chain stretches and
// single chunks in time order.
std::vector<Observation> operator+(std::vector<Observation> a, const std::vector<Observation>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kSilentWarn =
    " while system audio is arriving (muted, permission lost, or a dead capture stream)";

TEST(MicSilenceWatchdog, WarnsOnceForALongSilenceWithSystemAudio) {
  // Silence is timed from the first silent chunk that has system audio beside it, and the warning
  // is due at 30 s inclusive. Seconds are rounded in the text: 30.6 gives 31s, 50.4 gives 50s.
  // Signal, a level that is not a number, or a chunk without system audio starts the timing over.
  // In the row with 5e-4 at 20 s, the last stretch runs from 40 to 69.9, 29.9 s, and stays quiet;
  // without the restart the chunk at 40 s would already warn.
  const std::vector<WatchdogCase> cases = {
      {"45 s silent with system audio, then signal",
       silent_stretch(0, 45, true) + std::vector<Observation>{{45.0, kSignal, true}},
       {{log::Level::Warn, "🔇 MIC SILENT for 30s" + kSilentWarn},
        {log::Level::Info, "🔊 Mic signal returned after 45s of silence"}}},
      {"first chunk after 30 s rounds its seconds",
       {{0, kSilent, true}, {29.9, kSilent, true}, {30.6, kSilent, true}, {50.4, kSignal, false}},
       {{log::Level::Warn, "🔇 MIC SILENT for 31s" + kSilentWarn},
        {log::Level::Info, "🔊 Mic signal returned after 50s of silence"}}},
      {"exactly 30 s warns",
       {{0, kSilent, true}, {30.0, kSilent, true}},
       {{log::Level::Warn, "🔇 MIC SILENT for 30s" + kSilentWarn}}},
      {"29.9 s, then a chunk without system audio restarts the timer",
       silent_stretch(0, 29.9, true) + std::vector<Observation>{{29.9, kSilent, false}} +
           silent_stretch(30.0, 59.9, true) + std::vector<Observation>{{60.0, kSilent, true}},
       {{log::Level::Warn, "🔇 MIC SILENT for 30s" + kSilentWarn}}},
      {"silent without system audio never warns", silent_stretch(0, 60, false), {}},
      {"signal back after less than 30 s logs nothing",
       silent_stretch(0, 20, true) + std::vector<Observation>{{20.0, kSignal, true}},
       {}},
      {"a level that is not a number counts as signal",
       {{0, kSilent, true}, {20, kNaN, true}, {40, kSilent, true}, {60, kSilent, true}},
       {}},
      {"a microphone level exactly at the threshold is signal",
       {{0, kSilent, true}, {20, 5e-4f, true}, {40, kSilent, true}, {69.9, kSilent, true}},
       {}},
      {"a second stretch warns again",
       {{0, kSilent, true},
        {30, kSilent, true},
        {31, kSignal, true},
        {32, kSilent, true},
        {70, kSilent, true}},
       {{log::Level::Warn, "🔇 MIC SILENT for 30s" + kSilentWarn},
        {log::Level::Info, "🔊 Mic signal returned after 31s of silence"},
        {log::Level::Warn, "🔇 MIC SILENT for 38s" + kSilentWarn}}},
  };
  for (const auto& c : cases) {
    // Opened before the first observation, because the watchdog logs while it observes and not at
    // the end.
    fakes::LogCapture logs(log::Level::Info);
    runtime::VirtualClock clock;
    const auto start = clock.now();
    CaptureStats stats(1, now_of(clock));
    for (const auto& o : c.observations) {
      // `advance` takes a step while the table gives absolute times, so the step is the target
      // time less the current one. The clock has to move before the chunk is observed, and a row's
      // times must not run backwards.
      clock.advance(start +
                    std::chrono::duration_cast<runtime::Clock::duration>(
                        std::chrono::duration<double>(o.at)) -
                    clock.now());
      stats.watchdog().observe(o.mic_level, o.sys_arriving);
    }
    EXPECT_EQ(lines(logs), c.expected) << c.name;
  }
}

TEST(MicSilenceWatchdog, WarnsOnlyOnceEvenWhileWarningsAreOff) {
  runtime::VirtualClock clock;
  MicSilenceWatchdog watchdog(now_of(clock));
  {
    // The limit is crossed inside this block, at 31 s, while warnings are filtered out. The
    // block's end closes this capture before the next one opens.
    fakes::LogCapture off(log::Level::Error);
    watchdog.observe(kSilent, true);
    clock.advance(31s);
    watchdog.observe(kSilent, true);
  }
  fakes::LogCapture logs(log::Level::Info);
  clock.advance(5s);
  // Still silent at 36 s with warnings visible again, yet no line may appear: the one warning of
  // this stretch was used up when it was filtered.
  watchdog.observe(kSilent, true);
  // The return is still reported, with the full 31 + 5 = 36 s, so the watchdog's state does not
  // depend on the log level.
  watchdog.observe(kSignal, true);
  EXPECT_EQ(lines(logs),
            (std::vector<Line>{{log::Level::Info, "🔊 Mic signal returned after 36s of silence"}}));
}

}  // namespace
}  // namespace desktop::audio::manager
