#include "audio/manager/multichannel_processor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "records/capture_state.h"
#include "audio/manager/health_window.h"
#include "audio/manager/microphone/callback.h"
#include "audio/manager/capture_timeline.h"
#include "audio/manager/chunk_signal.h"
#include "audio/manager/source_order.h"
#include "audio/manager/system_audio/callback.h"
#include "audio/tape.h"
#include "audio/park.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "services/event_bus/event_bus.h"
#include "services/transcription/stats.h"
#include "services/transcription/transcription_service.h"

namespace desktop::audio::manager {
namespace {

namespace bus = services::event_bus;
namespace stats = services::transcription::stats;
using services::transcription::TranscriptionService;
using Clock = runtime::Clock;

constexpr std::string_view kTarget = "desktop_lib::audio::manager::multichannel_processor";
std::atomic<std::uint32_t> g_sessions{0};

// The events on_event() acts on, kept in step with it. The others (the levels it publishes
// itself, transcripts) do not ring the loop: they are read, and passed over, when something else
// wakes it.
bool acts_on(const bus::AppEvent& event) {
  return std::visit(
      []<class E>(const E&) {
        return std::is_same_v<E, bus::EventsMissed> || std::is_same_v<E, bus::CaptureInputMuted> ||
               std::is_same_v<E, bus::CaptureInputUnmuted> ||
               std::is_same_v<E, bus::RestartAudioStream> ||
               std::is_same_v<E, bus::TranscriptionConnected> ||
               std::is_same_v<E, bus::TranscriptionDisconnected> ||
               std::is_same_v<E, bus::TranscriptionReconnecting> ||
               std::is_same_v<E, bus::TranscriptionError> ||
               std::is_same_v<E, bus::TranscriberRoleChanged>;
      },
      event);
}

// The microphone lane. A restart may begin during a stall, and a microphone back from it still
// ends the stall (its recovery told): the three stalled states are the other three, stalled.
enum class MicLane : std::uint8_t {
  Flowing,
  Restarting,  // a restart is under way: a microphone that goes quiet meanwhile is away
  Away,        // quiet in a restart: the system audio keeps the stream's time
  Stalled,     // no chunk for kStallAfter
  StalledRestarting,
  StalledAway,
};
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

struct Inputs {
  ChunkReceiver mic_rx, sys_rx;
  std::shared_ptr<TranscriptionService> transcription;
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<CaptureState> capture_state;
  runtime::WatchReceiver<AecRoute> route_rx;
  AecRoute route;
  std::uint64_t stats_generation = 0;
  ProcessorSetup setup;
};

class Processor {
 public:
  Processor(Inputs in, std::unique_ptr<EchoCanceller> canceller)
      : in_(std::move(in)),
        clock_(*in_.setup.clock),
        route_(in_.route),
        session_(g_sessions.fetch_add(1) + 1),
        sources_(in_.mic_rx, in_.sys_rx),
        subscription_(in_.bus->subscribe()),
        next_tick_(clock_.now()),
        pairing_(next_tick_),
        timeline_(next_tick_),
        signal_(session_, in_.setup.clock, in_.bus, in_.setup.make_canceller, std::move(canceller),
                route_.kind == AecRoute::Kind::Active),
        window_(next_tick_, 0.0, false),
        send_limiter_(std::chrono::seconds(30), [c = in_.setup.clock] { return c->now(); }),
        overflow_limiter_(std::chrono::seconds(30), [c = in_.setup.clock] { return c->now(); }),
        park_(in_.setup.clock) {}
  ~Processor() { park_.stop(); }
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  boost::asio::awaitable<void> run();

 private:
  Wanted wanted() const {
    return {pairing_.holding(), lane_ != MicLane::Flowing && !system_closed_};
  }
  std::optional<SourceOrder::Woken> take_ready() {
    return sources_.take_ready(wanted(), loop_, clock_.now(), next_tick_, pairing_.deadline(),
                               *subscription_);
  }

  void on_mic(PooledChunk m);
  void on_sys(std::optional<PooledChunk> s);
  void finish_mic(const PooledChunk& m, const std::optional<PooledChunk>& s);
  void on_sys_while_stalled(const PooledChunk& s);
  void take_system(PooledChunk s);
  void fill_while_away();
  void catch_up(Clock::time_point now, std::size_t queued_frames);
  bool carry(std::size_t frames, bool with_mic);
  void catch_up_system(Clock::time_point now);
  void flush_waiting_taken_by(Clock::time_point until);
  void on_tick(Clock::time_point at);
  void on_event(const bus::AppEvent& event);
  bool stopped();
  void end();

  void drain_system();
  void wait_for_microphone(PooledChunk s);
  void finish(const ReferencePairing::Pair& pair);
  void note_system_closed(std::string_view line);
  bool transcriber_now() const;
  void mark_transcriber();
  void send(std::span<const float> stereo);
  void role_lost(std::string_view reason);

  Inputs in_;
  Clock& clock_;
  AecRoute route_;
  std::uint32_t session_;
  std::uint64_t loop_ = 0;
  SourceOrder sources_;
  std::unique_ptr<bus::EventSubscription> subscription_;
  bool is_transcriber_ = false;
  bool reconnecting_ = false;
  bool stop_seen_ = false;  // the capture was stopped: the queue's close is the ordinary end
  Clock::time_point next_tick_;
  MicLane lane_ = MicLane::Flowing;
  Clock::time_point restart_ends_{};  // while Restarting
  bool frames_started_ = false;
  bool system_closed_ = false;
  ReferencePairing pairing_;
  CaptureTimeline timeline_;
  ChunkSignal signal_;
  HealthWindow window_;
  runtime::RateLimiter send_limiter_, overflow_limiter_;
  std::optional<std::string> meeting_id_;
  // The processor's one wake-up: both chunk queues, the bus, the tick and a held chunk's deadline
  // ring it.
  Park park_;
};

bool Processor::transcriber_now() const {
  const bool role = in_.capture_state->lock()->is_transcriber;
  return role && in_.transcription->is_running();
}

void Processor::mark_transcriber() {
  if (transcriber_now()) window_.mark_transcriber();
}

void Processor::note_system_closed(std::string_view line) {
  system_closed_ = true;
  log::error(kTarget, fmt::runtime(line), loop_);
}

// Takes what waits in the system queue without waiting.
void Processor::drain_system() {
  if (system_closed_) return;
  for (;;) {
    // Read before the take: what the senders sent before going is visible to it.
    const bool gone = in_.sys_rx.senders_gone();
    if (auto next = in_.sys_rx.try_recv()) {
      wait_for_microphone(std::move(*next));
      continue;
    }
    if (gone) {
      note_system_closed(
          "❌ System audio channel closed at loop {} - continuing with microphone only, no AEC "
          "reference");
    }
    return;
  }
}

// A system chunk waits for its microphone chunk; an overflow is logged throttled.
void Processor::wait_for_microphone(PooledChunk s) {
  if (!pairing_.offer(std::move(s), clock_.now())) return;
  if (const auto verdict = overflow_limiter_.check(); verdict.allowed) {
    log::warn(
        kTarget,
        "⚠️ System audio: more than {} chunks waiting for the microphone, the oldest dropped "
        "({} dropped so far)",
        kMaxWaitingSystemChunks, pairing_.dropped());
  }
}

void Processor::finish(const ReferencePairing::Pair& pair) {
  finish_mic(*pair.mic, pair.reference);
}

void Processor::on_mic(PooledChunk m) {
  const auto now = clock_.now();
  // Back from a stall or a restart, away or not: its stream is a fresh one, and what came before
  // it may be a gap no lane delivered.
  const std::size_t lost =
      is(lane_, MicLane::Flowing) ? 0 : timeline_.periods_lost(now, 1 + in_.mic_rx.waiting());
  const bool restarted = is(lane_, MicLane::Away) || lost > 0;
  const bool back = stalled(lane_) || restarted;
  if (!back) timeline_.steady(now);
  const std::size_t carried = timeline_.mic_came(now);
  window_.count_mic_chunk();
  if (!frames_started_) {
    frames_started_ = true;
    in_.bus->publish(bus::MicrophoneFramesStarted{});
  }
  if (stalled(lane_)) {
    if (signal_.active()) {
      log::info(kTarget, "✅ Microphone stream recovered after stall, resetting echo canceller");
      signal_.rebuild();
    } else {
      log::info(kTarget, "✅ Microphone stream recovered after stall (echo canceller bypassed)");
    }
    lane_ = with_stall(lane_, false);
    in_.bus->publish(bus::MicrophoneStreamRecovered{});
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
      on_sys_while_stalled(*pairing_.pop());
    if (signal_.active()) {
      log::info(kTarget, "✅ Microphone back after its restart, resetting echo canceller");
      signal_.rebuild();
    }
  }
  if (back) catch_up(now, in_.mic_rx.waiting() * kResamplerChunkSize);
  ReferencePairing::Pair pair;
  if (pairing_.pair(std::move(m), signal_.system_arriving() && !system_closed_, clock_.now(),
                    pair) != PairingEvent::Waiting)
    finish(pair);
}

void Processor::on_sys(std::optional<PooledChunk> s) {
  if (pairing_.holding()) {
    if (!s) {
      note_system_closed(
          "❌ System audio channel closed at loop {} - continuing with microphone only, no AEC "
          "reference");
    } else {
      wait_for_microphone(std::move(*s));
    }
    ReferencePairing::Pair pair;
    (void)pairing_.release(clock_.now(), pair);
    finish(pair);
    return;
  }
  if (!s) {
    note_system_closed(
        stalled(lane_) ? "❌ System audio channel closed at loop {} while the mic lane was stalled"
                       : "❌ System audio channel closed at loop {} - continuing with microphone "
                         "only, no AEC reference");
    return;
  }
  if (stalled(lane_)) {
    pairing_.reference_back();
    on_sys_while_stalled(*s);
    return;
  }
  take_system(std::move(*s));
}

// A system chunk between two microphone chunks waits for the next one. But while the microphone
// is restarted (its device vanished, the default input changed) and sends nothing, the stream must
// keep to real time: what the system audio carried meanwhile goes out beside silence, as while
// stalled, instead of waiting to be dropped. Only a restart says so: a microphone that is merely
// late delivers what it owes, and filling for it would put the stream ahead of real time.
void Processor::take_system(PooledChunk s) {
  const bool away = is(lane_, MicLane::Away);
  wait_for_microphone(std::move(s));
  if (away) catch_up_system(clock_.now());
  fill_while_away();
}

void Processor::fill_while_away() {
  const auto now = clock_.now();
  if (is(lane_, MicLane::Restarting) && now >= restart_ends_)
    lane_ = with_stall(MicLane::Flowing, stalled(lane_));
  if (!is(lane_, MicLane::Away)) {
    const auto quiet = now - timeline_.last_mic_at();
    if (!is(lane_, MicLane::Restarting) || !frames_started_ || quiet < kMicAwayAfter) return;
    // A microphone chunk already queued is only late: it takes its reference as usual.
    if (auto m = in_.mic_rx.try_recv()) {
      on_mic(std::move(*m));
      return;
    }
    lane_ = with_stall(MicLane::Away, stalled(lane_));
    log::info(kTarget,
              "🎤 Microphone away for a restart after {}ms of silence from it: the system audio "
              "keeps the stream's time",
              std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count());
    catch_up_system(now);
    // Whatever waits in the queue came after the last microphone chunk: gap time, but for the
    // newest, which the microphone that comes back may still take.
    while (auto next = in_.sys_rx.try_recv()) {
      flush_waiting_taken_by(Clock::time_point::max());
      (void)pairing_.offer(std::move(*next), now);
    }
  }
  // The newest period stays: the microphone that comes back takes it as its reference.
  flush_waiting_taken_by(now - kChunkPeriod);
}

// A lane back from a stall or a restart: what neither lane delivered meanwhile (the audio server
// was frozen or restarted, or no system audio stood in) goes out as silence first, so the
// service's times stay on the capture's timeline. What the lane still has queued is owed audio
// and counts as delivered.
void Processor::catch_up(Clock::time_point now, std::size_t queued_frames) {
  // A long gap goes out as a few seconds of silence, enough to end a line cut by it; the rest
  // is told to the client as skipped time, so neither its queue nor live lines wait behind it.
  const auto fill = timeline_.fill(now, queued_frames, kGapSilenceFrames);
  if (fill.frames() == 0) return;
  log::info(kTarget,
            "⏱️ Stream {} ms behind the capture's time after the gap: silence fills it",
            fill.frames() * 1000 / kTargetSampleRate);
  bool sending = is_transcriber_ && in_.transcription->is_running();
  for (std::size_t owed = fill.silence; owed > 0 && sending;) {
    const std::size_t n = std::min(owed, kResamplerChunkSize);
    // A refused send means the stream is not there to keep in step: the rest is not tried, and
    // the silence is no failure worth a line.
    sending = in_.transcription->send_audio(signal_.stereo(signal_.silence(n), {})).ok();
    owed -= n;
  }
  if (fill.skipped > 0 && sending) in_.transcription->skip_audio(2 * std::uint64_t(fill.skipped));
}

// A chunk the silence of the last gap already stood for (see CaptureTimeline::surplus) is not
// carried: sent too, it would put every later line late by the gap.
bool Processor::carry(std::size_t frames, bool with_mic) {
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

// The system audio back before the microphone from a hole in both lanes (the server restarted):
// the silence goes before it. Every system chunk waiting or queued but the newest is owed audio.
void Processor::catch_up_system(Clock::time_point now) {
  const std::size_t n = pairing_.size() + in_.sys_rx.waiting();
  if (n > 0) catch_up(now, (n - 1) * kResamplerChunkSize);
}

void Processor::flush_waiting_taken_by(Clock::time_point until) {
  while (!pairing_.empty() && pairing_.oldest_at() <= until) {
    const auto s = pairing_.pop();
    on_sys_while_stalled(*s);
  }
}

void Processor::finish_mic(const PooledChunk& mic, const std::optional<PooledChunk>& sys) {
  mark_transcriber();
  const std::span<const float> s = sys ? sys->samples() : std::span<const float>();
  const auto p = signal_.mic(mic.samples(), s, system_closed_, window_);
  if (p.empty() || !carry(p.size(), true)) return;
  if (is_transcriber_ && in_.transcription->is_running()) send(signal_.stereo(p, s));
}

void Processor::send(std::span<const float> stereo) {
  auto sent = in_.transcription->send_audio(stereo);
  if (!sent) log_send_failure(sent.error(), reconnecting_, send_limiter_);
}

void Processor::on_sys_while_stalled(const PooledChunk& chunk) {
  const std::span<const float> s = chunk.samples();
  if (s.empty()) return;
  signal_.system_only(s, system_closed_);
  mark_transcriber();
  if (!carry(s.size(), false)) return;
  if (is_transcriber_ && in_.transcription->is_running())
    send(signal_.stereo(signal_.silence(s.size()), s));
}

void Processor::on_tick(Clock::time_point at) {
  next_tick_ = at + kProcessorTick;
  const AecRoute offered = in_.route_rx.get();
  if (!(offered == route_)) {
    signal_.set_active(offered.kind == AecRoute::Kind::Active);
    route_ = offered;
  }
  const auto silent_for = clock_.now() - timeline_.last_mic_at();
  if (silent_for > kStallAfter && !stalled(lane_)) {
    const auto secs =
        std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(silent_for).count());
    log::warn(kTarget, "⚠️ MICROPHONE STREAM STALLED: No audio callbacks for {}s", secs);
    in_.bus->publish(bus::MicrophoneStreamStalled{secs});
    lane_ = with_stall(lane_, true);
  }
  if (!window_.due(at)) return;
  HealthWindow::Inputs inputs;
  inputs.aec = signal_.statistics();
  inputs.transcriber_now = [this] { return transcriber_now(); };
  inputs.tick = [gen = in_.stats_generation](double secs, bool speech, bool transcriber) {
    const auto report = stats::window_tick(secs, speech, transcriber, gen);
    return WindowTranscription{report.counters.rx_finals, report.counters.words_mic,
                               report.counters.words_sys};
  };
  window_.evaluate(at, inputs, *in_.bus);
}

void Processor::role_lost(std::string_view reason) {
  if (stats::current_generation() == in_.stats_generation) (void)stats::note_transcriber_lost();
  window_.reset_silence(reason, *in_.bus);
}

// Each event handled here is one acts_on() rings the loop for.
void Processor::on_event(const bus::AppEvent& event) {
  if (const auto* missed = std::get_if<bus::EventsMissed>(&event)) {
    const bool role = in_.capture_state->lock()->is_transcriber;
    log::warn(kTarget,
              "⚠️ Missed {} events - re-read authoritative role: is_transcriber {} -> {}",
              missed->count, is_transcriber_, role);
    if (!is_transcriber_ && role) window_.arm_skip();
    if (is_transcriber_ && !role) role_lost("role_lost_missed_events");
    is_transcriber_ = role;
    const bool muted = in_.capture_state->lock()->os_muted;
    if (muted != window_.muted()) {
      window_.set_muted(muted);
      if (muted) window_.reset_silence("os_muted_missed_events", *in_.bus);
    }
  } else if (std::holds_alternative<bus::CaptureInputMuted>(event)) {
    if (!window_.muted()) {
      window_.set_muted(true);
      window_.reset_silence("os_muted", *in_.bus);
    }
  } else if (std::holds_alternative<bus::StopCapture>(event)) {
    stop_seen_ = true;
  } else if (std::holds_alternative<bus::CaptureInputUnmuted>(event)) {
    window_.set_muted(false);
  } else if (std::holds_alternative<bus::RestartAudioStream>(event)) {
    // The worker restarts the microphone now; its gap, and a silence that began before (a device
    // that vanished), is kept to real time.
    // Once away, the microphone stays so until it comes back.
    restart_ends_ = clock_.now() + kStallAfter;
    if (!is(lane_, MicLane::Away)) lane_ = with_stall(MicLane::Restarting, stalled(lane_));
    fill_while_away();
  } else if (std::holds_alternative<bus::TranscriptionConnected>(event)) {
    if (reconnecting_) {
      log::info(kTarget, "▶️ Transcription reconnected, resuming normal operation");
    } else {
      log::debug(kTarget, "✅ Transcription connected (initial connection)");
    }
    reconnecting_ = false;
  } else if (std::holds_alternative<bus::TranscriptionDisconnected>(event)) {
    // The client announces a stop again when its stream task ends; by then a quick role flip may
    // have started it anew, and that one must keep sending.
    if (in_.transcription->is_running()) return;
    log::info(kTarget, "Transcription disconnected - stopping audio send, processor stays alive");
    is_transcriber_ = false;
  } else if (const auto* r = std::get_if<bus::TranscriptionReconnecting>(&event)) {
    reconnecting_ = true;
    log::info(kTarget, "⏸️ Transcription reconnecting (attempt {}), suppressing error logs...",
              r->attempt);
  } else if (const auto* e = std::get_if<bus::TranscriptionError>(&event)) {
    log::warn(kTarget, "Transcription error: {} - stopping audio send, processor stays alive",
              e->message);
    is_transcriber_ = false;
  } else if (const auto* role = std::get_if<bus::TranscriberRoleChanged>(&event)) {
    is_transcriber_ = role->is_transcriber;
    log::info(kTarget, "🎯 Multichannel processor role changed: is_transcriber={}",
              role->is_transcriber);
    if (role->is_transcriber) {
      window_.arm_skip();
    } else {
      role_lost("role_lost");
    }
  }
}

// Whether the capture was stopped: the queue closing then is the session's ordinary end. A stop
// not read yet waits in the subscription.
bool Processor::stopped() {
  while (auto event = subscription_->try_recv()) {
    if (std::holds_alternative<bus::StopCapture>(*event)) stop_seen_ = true;
  }
  return stop_seen_ || !in_.capture_state->lock()->is_running;
}

void Processor::end() {
  const auto level = stopped() ? log::Level::Info : log::Level::Error;
  log::log(level, kTarget,
           "❌ MICROPHONE CHANNEL CLOSED (from mic_rx.recv()) - multichannel processor exiting");
  log::log(level, kTarget, "   Loop iteration: {}, mic channel sender was dropped", loop_);
  if (const auto system_dropped = pairing_.dropped(); system_dropped > 0) {
    log::debug(kTarget,
               "System audio: {} chunks dropped to keep the reference in step with the microphone",
               system_dropped);
  }
  signal_.stats().log_summary("aec3", "processor_exit");
  (void)stats::log_session_summary("processor_exit", in_.stats_generation);
  window_.reset_silence("processor_exit", *in_.bus);
  {
    // A full stop clears the grace before the processor ends: that one must stay cleared.
    auto state = in_.capture_state->lock();
    if (state->meeting_id == meeting_id_) state->silence_grace_secs = window_.grace();
  }
  signal_.flush_tape();
  park_.stop();
  log::info(kTarget, "❌ Multichannel audio processor task exiting");
}

boost::asio::awaitable<void> Processor::run() {
  log::info(kTarget, "🚀 Capture session {} starting ({})", session_, debug_text(route_));
  {
    auto state = in_.capture_state->lock();
    is_transcriber_ = state->is_transcriber;
    window_ = HealthWindow(next_tick_, state->silence_grace_secs, state->os_muted);
    meeting_id_ = state->meeting_id;
  }
  log::info(kTarget, "🎯 Multichannel processor initialized with is_transcriber={}",
            is_transcriber_);
  signal_.set_tape(in_.setup.tape ? in_.setup.tape() : AudioTape::open_from_env());
  const auto executor = co_await boost::asio::this_coro::executor;
  // Every source rings the one wakeup, and every wake is followed by a look at all of them: a
  // source made ready after the look rings again, so the park that follows ends at once.
  const std::shared_ptr<const Wakeup> wakeup = park_.bell();
  (void)in_.mic_rx.ring(wakeup);
  (void)in_.sys_rx.ring(wakeup);
  subscription_->ring_on_event([wakeup] { wakeup->notify(); }, acts_on);
  park_.start(executor, next_tick_ + kProcessorTick, kProcessorTick);

  for (;;) {
    // Notices are reported as they come, whether a chunk follows or not.
    in_.mic_rx.take_notices();
    std::optional<SourceOrder::Woken> ready = take_ready();
    // A ring for a source not listened to now, or one already taken, parks again.
    while (!ready) {
      if (sources_.listen(wanted()) && (ready = take_ready())) break;
      // Before a park: the deadline ringer learns the held chunk's deadline, or that none is held.
      park_.set_deadline(pairing_.holding() ? std::optional(pairing_.deadline()) : std::nullopt);
      auto parked = park_.wait();
      if (const auto error = co_await std::move(parked)) {
        if (error != boost::asio::error::operation_aborted)
          throw boost::system::system_error(error);
        break;
      }
      ready = take_ready();
    }
    // The park ends quietly when cancelled; an abort still ends the task.
    if (!ready || (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                      boost::asio::cancellation_type::none) {
      park_.stop();
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    SourceOrder::Woken woken = std::move(*ready);
    if (woken.source == Source::Notice && !woken.event) {
      ++loop_;
      continue;
    }
    if (woken.event) {
      on_event(*woken.event);
    } else if (woken.source == Source::Mic) {
      // Read before the take: what the senders sent before going is visible to it.
      const bool gone = in_.mic_rx.senders_gone();
      auto chunk = in_.mic_rx.try_recv();
      if (chunk) {
        on_mic(std::move(*chunk));
      } else if (gone) {
        break;
      }
    } else if (woken.source == Source::Sys) {
      const bool gone = in_.sys_rx.senders_gone();
      auto chunk = in_.sys_rx.try_recv();
      if (chunk || gone) on_sys(std::move(chunk));
    } else if (woken.source == Source::Tick) {
      on_tick(next_tick_);
    } else {
      ReferencePairing::Pair pair;
      (void)pairing_.expire(clock_.now(), pair);
      finish(pair);
    }
    ++loop_;
  }
  end();
}

boost::asio::awaitable<void> run_multichannel_processor(std::shared_ptr<Processor> processor) {
  auto body = processor->run();
  co_await std::move(body);
}

}  // namespace

void log_send_failure(const services::transcription::TranscriptionClientError& error,
                      bool reconnecting, runtime::RateLimiter& limiter) {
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

runtime::JoinHandle<void> spawn_multichannel_processor(
    runtime::Runtime& runtime, ChunkReceiver mic_rx, ChunkReceiver sys_rx,
    std::shared_ptr<TranscriptionService> transcription, std::shared_ptr<bus::EventBus> event_bus,
    std::shared_ptr<CaptureState> capture_state, ProcessorSetup setup) {
  non_finite_sample_counter().reset();
  microphone::reset_occurrence_counters();
  system_audio::reset_occurrence_counters();
  if (!setup.clock) setup.clock = std::make_shared<runtime::SystemClock>();
  if (!setup.make_canceller) setup.make_canceller = [] { return make_echo_canceller(16000); };
  if (!setup.tape) (void)AudioTape::open_from_env();
  const AecRoute route = decide_aec_route(*setup.host);
  auto [route_tx, route_rx] = runtime::watch(route);
  (void)runtime.spawn(
      watch_aec_route(setup.host, runtime.blocking(), setup.clock, route, std::move(route_tx)));
  auto canceller = setup.make_canceller();
  const std::uint64_t generation = stats::begin_session();
  auto processor = std::make_shared<Processor>(
      Inputs{std::move(mic_rx), std::move(sys_rx), std::move(transcription), std::move(event_bus),
             std::move(capture_state), std::move(route_rx), route, generation, std::move(setup)},
      std::move(canceller));
  return runtime.spawn(run_multichannel_processor(std::move(processor)));
}

}  // namespace desktop::audio::manager
