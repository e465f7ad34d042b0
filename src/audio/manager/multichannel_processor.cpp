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
#include "audio/level_meter.h"
#include "audio/manager/capture_stats.h"
#include "audio/manager/health_window.h"
#include "audio/manager/microphone/callback.h"
#include "audio/manager/capture_timeline.h"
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
constexpr std::uint32_t kSystemAbsentChunks = 31;
constexpr double kSystemAbsentSecs = 1.984;  // 31 chunks of 64 ms
constexpr float kSystemPresentRms = 5e-4f;

std::atomic<std::uint32_t> g_sessions{0};
runtime::OccurrenceCounter g_empty_mic_chunks;

struct Measure {
  float rms = 0, peak = 0;
};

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

// What woke the loop besides the bus.
enum class Source : std::uint8_t { Mic, Sys, Tick, Deadline, Notice };

struct Inputs {
  ChunkReceiver mic_rx, sys_rx;
  std::shared_ptr<TranscriptionService> transcription;
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<CaptureState> capture_state;
  runtime::WatchReceiver<AecRoute> route_rx;
  AecRoute route;
  std::unique_ptr<EchoCanceller> canceller;
  std::uint64_t stats_generation = 0;
  ProcessorSetup setup;
};

class Processor {
 public:
  explicit Processor(Inputs in)
      : in_(std::move(in)),
        clock_(*in_.setup.clock),
        route_(in_.route),
        aec_active_(route_.kind == AecRoute::Kind::Active),
        session_(g_sessions.fetch_add(1) + 1),
        subscription_(in_.bus->subscribe()),
        next_tick_(clock_.now()),
        pairing_(next_tick_),
        last_levels_at_(next_tick_),
        timeline_(next_tick_),
        stats_(session_, [c = in_.setup.clock] { return c->now(); }),
        window_(next_tick_, 0.0, false),
        clipping_limiter_(std::chrono::seconds(30), [c = in_.setup.clock] { return c->now(); }),
        send_limiter_(std::chrono::seconds(30), [c = in_.setup.clock] { return c->now(); }),
        overflow_limiter_(std::chrono::seconds(30), [c = in_.setup.clock] { return c->now(); }),
        park_(in_.setup.clock) {}
  ~Processor() { park_.stop(); }
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  boost::asio::awaitable<void> run();

 private:
  // What woke the loop: a bus event, or else `source`.
  struct Woken {
    std::optional<bus::AppEvent> event;
    Source source = Source::Tick;
  };
  std::size_t sources(std::array<Source, 4>& out) const;
  bool ready_now(Source s, Clock::time_point now) const;
  std::optional<Woken> take_ready();
  bool listen();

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
  void rebuild_canceller();
  void send(std::span<const float> stereo);
  void role_lost(std::string_view reason);
  void publish_levels(const bus::BandLevels& mic, Clock::time_point now);

  Inputs in_;
  Clock& clock_;
  AecRoute route_;
  bool aec_active_;
  std::uint32_t session_;
  std::uint32_t filter_generation_ = 0;
  std::uint64_t loop_ = 0;
  // What the queues ring the wakeup for; both do until the first park.
  bool listening_mic_ = true, listening_sys_ = true;
  std::unique_ptr<bus::EventSubscription> subscription_;
  bool is_transcriber_ = false;
  bool reconnecting_ = false;
  bool stop_seen_ = false;  // the capture was stopped: the queue's close is the ordinary end
  Clock::time_point next_tick_;
  bool stalled_ = false;
  bool frames_started_ = false;
  bool system_arriving_ = false;
  std::uint32_t system_absent_ = 0;
  bool system_closed_ = false;
  ReferencePairing pairing_;
  bool mic_away_ = false;
  // Until then a microphone restart is under way: a microphone that goes quiet meanwhile is away.
  std::optional<Clock::time_point> restart_until_;
  LevelMeter mic_meter_, system_meter_;
  bus::BandLevels system_bands_{};
  Clock::time_point last_levels_at_;
  CaptureTimeline timeline_;
  std::vector<float> zero_chunk_;
  std::vector<float> zero_reference_;
  std::vector<float> processed_;
  std::vector<float> stereo_;
  CaptureStats stats_;
  HealthWindow window_;
  runtime::RateLimiter clipping_limiter_, send_limiter_, overflow_limiter_;
  std::optional<std::string> meeting_id_;
  AudioTape* tape_ = nullptr;
  // The processor's one wake-up: both chunk queues, the bus, the tick and a held chunk's deadline
  // ring it.
  Park park_;
};

// The sources the loop listens to now, in this round's order: with several ready at once the
// earlier listed wins, and the order turns, so none starves.
std::size_t Processor::sources(std::array<Source, 4>& out) const {
  std::size_t n = 0;
  if (!pairing_.holding()) out[n++] = Source::Mic;
  // While a restart is under way, system chunks are taken as they come: they keep the clock
  // while the microphone is away.
  if (pairing_.holding() || ((stalled_ || mic_away_ || restart_until_) && !system_closed_)) {
    out[n++] = Source::Sys;
  }
  out[n++] = Source::Tick;
  if (pairing_.holding()) out[n++] = Source::Deadline;
  std::rotate(out.begin(), out.begin() + std::ptrdiff_t(loop_ % n),
              out.begin() + std::ptrdiff_t(n));
  return n;
}

bool Processor::ready_now(Source s, Clock::time_point now) const {
  switch (s) {
    case Source::Mic:
      // A notice wakes the loop as a chunk does: the round's take hands it on.
      return in_.mic_rx.chunk_ready() || in_.mic_rx.notice_waits();
    case Source::Sys:
      return in_.sys_rx.chunk_ready();
    case Source::Tick:
      return now >= next_tick_;
    case Source::Deadline:
      return now >= pairing_.deadline();
    case Source::Notice:
      return in_.mic_rx.notice_waits();
  }
  return false;
}

// What is ready, in this round's order: with several ready at once the earlier wins. The bus
// goes first or last, turning as the sources' order does. A microphone chunk held for its
// reference leaves the queue unwatched: its notices still wake the loop, after the sources.
std::optional<Processor::Woken> Processor::take_ready() {
  auto bus_event = [this]() -> std::optional<Woken> {
    if (auto event = subscription_->try_recv()) return Woken{std::move(event)};
    return std::nullopt;
  };
  if (loop_ % 2 == 0) {
    if (auto w = bus_event()) return w;
  }
  std::array<Source, 4> order{};
  const std::size_t n = sources(order);
  const auto now = clock_.now();
  for (std::size_t i = 0; i < n; ++i) {
    if (ready_now(order[i], now)) return Woken{std::nullopt, order[i]};
  }
  if (pairing_.holding() && ready_now(Source::Notice, now))
    return Woken{std::nullopt, Source::Notice};
  if (loop_ % 2 != 0) return bus_event();
  return std::nullopt;
}

// Before a park: only the queues listened to now ring the wakeup with their chunks, so a system
// chunk left for the next microphone chunk does not wake the loop. True when one was not listened
// to before: a chunk it sent meanwhile rang nobody, and the loop looks again before it parks.
bool Processor::listen() {
  std::array<Source, 4> order{};
  const std::size_t n = sources(order);
  const auto listed = [&](Source s) {
    return std::find(order.begin(), order.begin() + n, s) != order.begin() + n;
  };
  const bool mic = listed(Source::Mic), sys = listed(Source::Sys);
  const bool again = (mic && !listening_mic_) || (sys && !listening_sys_);
  if (mic != listening_mic_) in_.mic_rx.listen(mic);
  if (sys != listening_sys_) in_.sys_rx.listen(sys);
  listening_mic_ = mic;
  listening_sys_ = sys;
  return again;
}

bool Processor::transcriber_now() const {
  const bool role = in_.capture_state->lock()->is_transcriber;
  return role && in_.transcription->is_running();
}

void Processor::mark_transcriber() {
  if (transcriber_now()) window_.mark_transcriber();
}

void Processor::rebuild_canceller() {
  in_.canceller = in_.setup.make_canceller();
  ++filter_generation_;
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
      mic_away_ || restart_until_ ? timeline_.periods_lost(now, 1 + in_.mic_rx.waiting()) : 0;
  const bool restarted = mic_away_ || lost > 0;
  const bool back = stalled_ || restarted;
  if (!back) timeline_.steady(now);
  const std::size_t carried = timeline_.mic_came(now);
  window_.count_mic_chunk();
  if (!frames_started_) {
    frames_started_ = true;
    in_.bus->publish(bus::MicrophoneFramesStarted{});
  }
  if (stalled_) {
    if (aec_active_) {
      log::info(kTarget, "✅ Microphone stream recovered after stall, resetting echo canceller");
      rebuild_canceller();
    } else {
      log::info(kTarget, "✅ Microphone stream recovered after stall (echo canceller bypassed)");
    }
    stalled_ = false;
    in_.bus->publish(bus::MicrophoneStreamRecovered{});
  }
  drain_system();
  if (restarted) {
    // Back from a gap: the system audio of the periods it lost, but for those the stream carried
    // while it was away, goes out beside silence; paired with the microphone, each later chunk
    // would meet a reference that much older than its echo, and the surplus would be trimmed from
    // the stream. A restarted device has an echo path of its own, so the canceller starts afresh,
    // as after a stall.
    mic_away_ = false;
    restart_until_.reset();
    for (std::size_t n = lost > carried ? lost - carried : 0; n > 0 && !pairing_.empty(); --n)
      on_sys_while_stalled(*pairing_.pop());
    if (aec_active_) {
      log::info(kTarget, "✅ Microphone back after its restart, resetting echo canceller");
      rebuild_canceller();
    }
  }
  if (back) catch_up(now, in_.mic_rx.waiting() * kResamplerChunkSize);
  ReferencePairing::Pair pair;
  if (pairing_.pair(std::move(m), system_arriving_ && !system_closed_, clock_.now(), pair) !=
      PairingEvent::Waiting)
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
        stalled_ ? "❌ System audio channel closed at loop {} while the mic lane was stalled"
                 : "❌ System audio channel closed at loop {} - continuing with microphone "
                   "only, no AEC reference");
    return;
  }
  if (stalled_) {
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
  const bool away = mic_away_;
  wait_for_microphone(std::move(s));
  if (away) catch_up_system(clock_.now());
  fill_while_away();
}

void Processor::fill_while_away() {
  const auto now = clock_.now();
  if (restart_until_ && now >= *restart_until_) restart_until_.reset();
  if (!mic_away_) {
    const auto quiet = now - timeline_.last_mic_at();
    if (!restart_until_ || !frames_started_ || quiet < kMicAwayAfter) return;
    // A microphone chunk already queued is only late: it takes its reference as usual.
    if (auto m = in_.mic_rx.try_recv()) {
      on_mic(std::move(*m));
      return;
    }
    mic_away_ = true;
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
    if (zero_chunk_.size() != n) zero_chunk_.assign(n, 0.0f);
    // A refused send means the stream is not there to keep in step: the rest is not tried, and
    // the silence is no failure worth a line.
    sending = in_.transcription->send_audio(interleave_stereo_into(zero_chunk_, {}, stereo_)).ok();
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
  const std::span<const float> m = mic.samples();
  const std::span<const float> s = sys ? sys->samples() : std::span<const float>();
  if (m.empty()) {
    if (auto n = g_empty_mic_chunks.record()) {
      log::debug(kTarget, "Mic frame empty - skipping (occurrence {})", *n);
    }
    return;
  }
  // A chunk whose reference is late while system audio arrives still goes through the canceller,
  // beside silence: its echo is of references already given, and the canceller's output keeps
  // its one frame of latency instead of jumping back and forth by it around the gap.
  const bool gap = s.empty() && system_arriving_;
  const bool cancel = aec_active_ && (!s.empty() || gap);
  // Sized on the first chunk of a length: every later one of it reuses the buffer.
  if (processed_.size() < m.size()) processed_.resize(m.size());
  const std::span<float> processed = std::span(processed_).first(m.size());
  if (gap && cancel) {
    if (zero_reference_.size() != m.size()) zero_reference_.assign(m.size(), 0.0f);
    in_.canceller->process_into(m, zero_reference_, processed);
  } else if (cancel) {
    in_.canceller->process_into(m, s, processed);
  }
  const std::span<const float> p = cancel ? std::span<const float>(processed) : m;

  if (tape_) {
    tape_->record_frame(m, s, p,
                        {.mic_len = m.size(),
                         .sys_len_raw = s.size(),
                         .session = session_,
                         .filter_gen = filter_generation_,
                         .aec_active = aec_active_,
                         .padded = s.size() < m.size(),
                         .truncated = s.size() > m.size()});
  }
  const Measure raw = measure(m), post = measure(p), ref = measure(s);
  stats_.record_mic_chunk(raw.rms, raw.peak, post.rms, post.peak, ref.rms, !s.empty());
  const auto linear = cancel ? in_.canceller->linear_output() : std::span<const float>();
  const float linear_rms = linear.size() == m.size() ? measure(linear).rms : raw.rms;
  if (std::isfinite(raw.rms) && std::isfinite(post.rms) && std::isfinite(ref.rms) &&
      std::isfinite(linear_rms)) {
    window_.accumulate({raw.rms, raw.peak, post.rms, post.peak, ref.rms, ref.peak}, linear_rms);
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
    system_bands_ = system_meter_.process({});
  }
  publish_levels(mic_bands, clock_.now());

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
  if (!carry(p.size(), true)) return;
  if (!p.empty() && is_transcriber_ && in_.transcription->is_running())
    send(interleave_stereo_into(p, s, stereo_));
}

void Processor::send(std::span<const float> stereo) {
  auto sent = in_.transcription->send_audio(stereo);
  if (!sent) log_send_failure(sent.error(), reconnecting_, send_limiter_);
}

void Processor::publish_levels(const bus::BandLevels& mic, Clock::time_point now) {
  if (now - last_levels_at_ < kLevelsInterval) return;
  last_levels_at_ = now;
  bus::AudioLevels levels{mic, std::nullopt};
  if (!system_closed_) levels.system = system_bands_;
  in_.bus->publish(levels);
}

void Processor::on_sys_while_stalled(const PooledChunk& chunk) {
  const std::span<const float> s = chunk.samples();
  if (s.empty()) return;
  if (zero_chunk_.size() != s.size()) zero_chunk_.assign(s.size(), 0.0f);
  stats_.record_sys_only_chunk(measure(s).rms);
  if (tape_) {
    tape_->record_frame(zero_chunk_, s, zero_chunk_,
                        {.mic_len = s.size(),
                         .sys_len_raw = s.size(),
                         .session = session_,
                         .filter_gen = filter_generation_});
  }
  system_bands_ = system_meter_.process(s);
  publish_levels(bus::BandLevels{}, clock_.now());
  mark_transcriber();
  if (!carry(s.size(), false)) return;
  if (is_transcriber_ && in_.transcription->is_running())
    send(interleave_stereo_into(zero_chunk_, s, stereo_));
}

void Processor::on_tick(Clock::time_point at) {
  next_tick_ = at + kProcessorTick;
  const AecRoute offered = in_.route_rx.get();
  if (!(offered == route_)) {
    const bool active = offered.kind == AecRoute::Kind::Active;
    if (active && !aec_active_) rebuild_canceller();
    aec_active_ = active;
    route_ = offered;
  }
  const auto silent_for = clock_.now() - timeline_.last_mic_at();
  if (silent_for > kStallAfter && !stalled_) {
    const auto secs =
        std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(silent_for).count());
    log::warn(kTarget, "⚠️ MICROPHONE STREAM STALLED: No audio callbacks for {}s", secs);
    in_.bus->publish(bus::MicrophoneStreamStalled{secs});
    stalled_ = true;
  }
  if (!window_.due(at)) return;
  HealthWindow::Inputs inputs;
  if (aec_active_) inputs.aec = in_.canceller->statistics();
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
    restart_until_ = clock_.now() + kStallAfter;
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
  stats_.log_summary("aec3", "processor_exit");
  (void)stats::log_session_summary("processor_exit", in_.stats_generation);
  window_.reset_silence("processor_exit", *in_.bus);
  {
    // A full stop clears the grace before the processor ends: that one must stay cleared.
    auto state = in_.capture_state->lock();
    if (state->meeting_id == meeting_id_) state->silence_grace_secs = window_.grace();
  }
  if (tape_) tape_->request_flush();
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
  tape_ = in_.setup.tape ? in_.setup.tape() : AudioTape::open_from_env();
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
    std::optional<Woken> ready = take_ready();
    // A ring for a source not listened to now, or one already taken, parks again.
    while (!ready) {
      if (listen() && (ready = take_ready())) break;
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
    Woken woken = std::move(*ready);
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

std::vector<float> interleave_stereo(std::span<const float> p, std::span<const float> s) {
  std::vector<float> out;
  (void)interleave_stereo_into(p, s, out);
  return out;
}

std::span<const float> interleave_stereo_into(std::span<const float> p, std::span<const float> s,
                                              std::vector<float>& buf) {
  if (p.empty()) return {};
  const bool comfort =
      std::none_of(s.begin(), s.end(), [](float v) { return std::fabs(v) > 0.001f; });
  if (buf.size() < 2 * p.size()) buf.resize(2 * p.size());
  const std::span<float> out = std::span(buf).first(2 * p.size());
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < p.size(); ++i) {
    out[2 * i] = p[i];
    if (comfort) {
      state = state * 1103515245u + 12345u;
      out[2 * i + 1] = (float(state >> 16) * (1.0f / 32768.0f) - 1.0f) * 0.001f;
    } else {
      out[2 * i + 1] = i < s.size() ? s[i] : 0.0f;
    }
  }
  return out;
}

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
  g_empty_mic_chunks.reset();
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
             std::move(capture_state), std::move(route_rx), route, std::move(canceller), generation,
             std::move(setup)});
  return runtime.spawn(run_multichannel_processor(std::move(processor)));
}

}  // namespace desktop::audio::manager
