#include "audio/manager/gap_keeper.h"

#include <algorithm>
#include <utility>

#include "runtime/log.h"
#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::multichannel_processor";
constexpr std::string_view kClosedLine =
    "❌ System audio channel closed at loop {} - continuing with microphone only, no AEC "
    "reference";

constexpr bool stalled(MicLane l) {
  return l >= MicLane::Stalled;
}
// The same lane, stalled or not.
constexpr MicLane with_stall(MicLane l, bool stall) {
  return MicLane(std::uint8_t(l) % 3 + (stall ? 3 : 0));
}
constexpr bool is(MicLane l, MicLane unstalled) {
  return with_stall(l, false) == unstalled;
}

}  // namespace

GapKeeper::GapKeeper(Clock& clock, ChunkReceiver& mic, ChunkReceiver& sys,
                     ReferencePairing& pairing, Outlet& out, services::event_bus::EventBus& bus,
                     const std::uint64_t& round, Clock::time_point start)
    : clock_(clock),
      mic_(mic),
      sys_(sys),
      pairing_(pairing),
      out_(out),
      bus_(bus),
      round_(round),
      timeline_(start),
      overflow_limiter_(std::chrono::seconds(30), [&clock] { return clock.now(); }) {}

void GapKeeper::note_system_closed(std::string_view line) {
  system_closed_ = true;
  // the stop drops both senders: the reference going first is no fault then
  log::log(out_.capture_stopped() ? log::Level::Info : log::Level::Error, kTarget,
           fmt::runtime(line), round_);
}

// Takes what waits in the system queue without waiting.
void GapKeeper::drain_system() {
  if (system_closed_) return;
  for (;;) {
    // Read before the take: what the senders sent before going is visible to it.
    const bool gone = sys_.senders_gone();
    if (auto next = sys_.try_recv()) {
      wait_for_microphone(std::move(*next));
      continue;
    }
    if (gone) note_system_closed(kClosedLine);
    return;
  }
}

// A system chunk waits for its microphone chunk; an overflow is logged throttled.
void GapKeeper::wait_for_microphone(PooledChunk s) {
  if (!pairing_.offer(std::move(s), clock_.now())) return;
  if (const auto verdict = overflow_limiter_.check(); verdict.allowed) {
    log::warn(
        kTarget,
        "⚠️ System audio: more than {} chunks waiting for the microphone, the oldest dropped "
        "({} dropped so far)",
        kMaxWaitingSystemChunks, pairing_.dropped());
  }
}

void GapKeeper::mic(Clock::time_point now) {
  const std::size_t lost =
      is(lane_, MicLane::Flowing) ? 0 : timeline_.periods_lost(now, 1 + mic_.waiting());
  const bool restarted = is(lane_, MicLane::Away) || lost > 0;
  const bool back = stalled(lane_) || restarted;
  if (!back) timeline_.steady(now);
  const std::size_t carried = timeline_.mic_came(now);
  if (!mic_started_) {
    mic_started_ = true;
    bus_.publish(records::MicrophoneFramesStarted{});
  }
  if (stalled(lane_)) {
    if (out_.echo_active()) {
      log::info(kTarget, "✅ Microphone stream recovered after stall, resetting echo canceller");
      out_.renew_echo();
    } else {
      log::info(kTarget, "✅ Microphone stream recovered after stall (echo canceller bypassed)");
    }
    lane_ = with_stall(lane_, false);
    bus_.publish(records::MicrophoneStreamRecovered{});
  }
  drain_system();
  if (restarted) {
    // Back from a gap: the system audio of the periods it lost, but for those the stream carried
    // while it was away, goes out beside silence; paired with the microphone, each later chunk
    // would meet a reference that much older than its echo, and the surplus would be trimmed from
    // the stream. A restarted device has an echo path of its own, so the canceller starts afresh,
    // as after a stall.
    lane_ = MicLane::Flowing;
    for (std::size_t n = lost > carried ? lost - carried : 0; n > 0 && !pairing_.empty(); --n)
      out_.system_alone(*pairing_.pop());
    if (out_.echo_active()) {
      log::info(kTarget, "✅ Microphone back after its restart, resetting echo canceller");
      out_.renew_echo();
    }
  }
  if (back) catch_up(now, mic_.waiting() * kResamplerChunkSize);
}

std::optional<PooledChunk> GapKeeper::sys(std::optional<PooledChunk> s) {
  if (!s) {
    note_system_closed(stalled(lane_)
                           ? "❌ System audio channel closed at loop {} while the mic lane was "
                             "stalled"
                           : kClosedLine);
    return std::nullopt;
  }
  if (stalled(lane_)) {
    pairing_.reference_back();
    out_.system_alone(*s);
    return std::nullopt;
  }
  // A system chunk between two microphone chunks waits for the next one. But while the microphone
  // is restarted (its device vanished, the default input changed) and sends nothing, the stream
  // must keep to real time: what the system audio carried meanwhile goes out beside silence, as
  // while stalled, instead of waiting to be dropped. Only a restart says so: a microphone that is
  // merely late delivers what it owes, and filling for it would put the stream ahead of real time.
  const bool away = is(lane_, MicLane::Away);
  wait_for_microphone(std::move(*s));
  if (away) catch_up_system(clock_.now());
  return fill_while_away();
}

void GapKeeper::reference(std::optional<PooledChunk> s) {
  if (!s) {
    note_system_closed(kClosedLine);
  } else {
    wait_for_microphone(std::move(*s));
  }
}

std::optional<PooledChunk> GapKeeper::restart() {
  // Its gap, and a silence that began before (a device that vanished), is kept to real time.
  // Once away, the microphone stays so until it comes back.
  restart_ends_ = clock_.now() + kStallAfter;
  if (!is(lane_, MicLane::Away)) lane_ = with_stall(MicLane::Restarting, stalled(lane_));
  return fill_while_away();
}

std::optional<PooledChunk> GapKeeper::fill_while_away() {
  const auto now = clock_.now();
  if (is(lane_, MicLane::Restarting) && now >= restart_ends_)
    lane_ = with_stall(MicLane::Flowing, stalled(lane_));
  if (!is(lane_, MicLane::Away)) {
    const auto quiet = now - timeline_.last_mic_at();
    if (!is(lane_, MicLane::Restarting) || !mic_started_ || quiet < kMicAwayAfter)
      return std::nullopt;
    // A microphone chunk already queued is only late: it takes its reference as usual.
    if (auto m = mic_.try_recv()) return m;
    lane_ = with_stall(MicLane::Away, stalled(lane_));
    log::info(kTarget,
              "🎤 Microphone away for a restart after {}ms of silence from it: the system audio "
              "keeps the stream's time",
              std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count());
    catch_up_system(now);
    // Whatever waits in the queue came after the last microphone chunk: gap time, but for the
    // newest, which the microphone that comes back may still take.
    while (auto next = sys_.try_recv()) {
      flush_waiting_taken_by(Clock::time_point::max());
      (void)pairing_.offer(std::move(*next), now);
    }
  }
  // The newest period stays: the microphone that comes back takes it as its reference.
  flush_waiting_taken_by(now - kChunkPeriod);
  return std::nullopt;
}

void GapKeeper::tick(Clock::time_point now) {
  const auto silent_for = now - timeline_.last_mic_at();
  if (silent_for <= kStallAfter || stalled(lane_)) return;
  const auto secs =
      std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(silent_for).count());
  log::warn(kTarget, "⚠️ MICROPHONE STREAM STALLED: No audio callbacks for {}s", secs);
  bus_.publish(records::MicrophoneStreamStalled{secs});
  lane_ = with_stall(lane_, true);
}

// A lane back from a stall or a restart: what neither lane delivered meanwhile (the audio server
// was frozen or restarted, or no system audio stood in) goes out as silence first, so the
// service's times stay on the capture's timeline. What the lane still has queued is owed audio
// and counts as delivered.
void GapKeeper::catch_up(Clock::time_point now, std::size_t queued_frames) {
  // A long gap goes out as a few seconds of silence, enough to end a line cut by it; the rest
  // is told to the client as skipped time, so neither its queue nor live lines wait behind it.
  const auto fill = timeline_.fill(now, queued_frames, kGapSilenceFrames);
  if (fill.frames() == 0) return;
  log::info(kTarget,
            "⏱️ Stream {} ms behind the capture's time after the gap: silence fills it",
            fill.frames() * 1000 / kTargetSampleRate);
  bool sending = out_.sending();
  for (std::size_t owed = fill.silence; owed > 0 && sending;) {
    const std::size_t n = std::min(owed, kResamplerChunkSize);
    // A refused send means the stream is not there to keep in step: the rest is not tried, and
    // the silence is no failure worth a line.
    sending = out_.send_silence(n);
    owed -= n;
  }
  if (fill.skipped > 0 && sending) out_.skip(2 * std::uint64_t(fill.skipped));
}

// The system audio back before the microphone from a hole in both lanes (the server restarted):
// the silence goes before it. Every system chunk waiting or queued but the newest is owed audio.
void GapKeeper::catch_up_system(Clock::time_point now) {
  const std::size_t n = pairing_.size() + sys_.waiting();
  if (n > 0) catch_up(now, (n - 1) * kResamplerChunkSize);
}

void GapKeeper::flush_waiting_taken_by(Clock::time_point until) {
  while (!pairing_.empty() && pairing_.oldest_at() <= until) out_.system_alone(*pairing_.pop());
}

bool GapKeeper::carry(std::size_t frames, bool with_mic) {
  const auto admitted = timeline_.admit(clock_.now(), frames, with_mic);
  if (admitted.left_out > 0) {
    log::info(
        kTarget,
        "⏱️ {} ms of the gap's audio came after its silence: left out, so the stream keeps "
        "the capture's time",
        admitted.left_out * 1000 / kTargetSampleRate);
  }
  return admitted.carry;
}

void GapKeeper::log_summary() const {
  if (const auto dropped = pairing_.dropped(); dropped > 0) {
    log::debug(kTarget,
               "System audio: {} chunks dropped to keep the reference in step with the microphone",
               dropped);
  }
}

}  // namespace desktop::audio::manager
