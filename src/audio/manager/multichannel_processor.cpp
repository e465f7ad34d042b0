/*
 * Runs a capture session as one coroutine that handles one ready source per pass: a microphone
 * chunk, a system audio chunk, the tick, a bus event or the deadline of a held chunk. Microphone
 * chunks pass the gap keeper and the pairing, then finish() does the signal work and sends stereo
 * to the transcription feed. A system chunk completes a held microphone chunk, or else goes to the
 * gap keeper. The session ends normally when the microphone queue has no senders and no chunks
 * left; end() then logs the summaries and stores the remaining silence grace.
 */
#include "audio/manager/multichannel_processor.h"

#include <atomic>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "records/capture_state.h"
#include "audio/manager/health_window.h"
#include "audio/manager/microphone/callback.h"
#include "audio/manager/gap_keeper.h"
#include "audio/manager/chunk_signal.h"
#include "audio/manager/source_order.h"
#include "audio/manager/transcriber_feed.h"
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
// The constructor adds 1 to the value it finds, so the first session of the process is number 1.
std::atomic<std::uint32_t> g_sessions{0};

// The fold over || is true when E is exactly one of the listed types, and false for an empty list.
template <class E, class... Of>
constexpr bool one_of = (std::is_same_v<E, Of> || ...);

// The events on_event() acts on, kept in step with it. The others (the levels it publishes
// itself, transcripts) do not ring the loop: they are read, and passed over, when something else
// wakes it.
bool acts_on(const records::AppEvent& event) {
  return std::visit(
      []<class E>(const E&) {
        using namespace records;
        return one_of<E, EventsMissed, CaptureInputMuted, CaptureInputUnmuted, RestartAudioStream,
                      TranscriptionConnected, TranscriptionDisconnected, TranscriptionReconnecting,
                      TranscriptionError, TranscriberRoleChanged>;
      },
      event);
}

struct Inputs {
  ChunkReceiver mic_rx, sys_rx;
  std::shared_ptr<TranscriptionService> transcription;
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<records::CaptureState> capture_state;
  runtime::WatchReceiver<AecRoute> route_rx;
  AecRoute route;
  std::uint64_t stats_generation = 0;
  ProcessorSetup setup;
};

class Processor final : GapKeeper::Outlet {
 public:
  // Members are built in the order they are declared, not the order written here. in_ comes first
  // because the others read from it, and next_tick_ must precede pairing_ and gaps_. gaps_
  // receives *this before signal_, window_ and park_ exist, so its constructor must not call back
  // into the Outlet methods.
  Processor(Inputs in, std::unique_ptr<EchoCanceller> canceller)
      : in_(std::move(in)),
        clock_(*in_.setup.clock),
        route_(in_.route),
        session_(g_sessions.fetch_add(1) + 1),
        sources_(in_.mic_rx, in_.sys_rx),
        subscription_(in_.bus->subscribe()),
        next_tick_(clock_.now()),
        feed_(in_.transcription, in_.setup.clock),
        pairing_(next_tick_),
        gaps_(clock_, in_.mic_rx, in_.sys_rx, pairing_, *this, *in_.bus, loop_, next_tick_),
        signal_(session_, in_.setup.clock, in_.bus, in_.setup.make_canceller, std::move(canceller),
                route_.kind == AecRoute::Kind::Active),
        window_(next_tick_, 0.0, false),
        park_(in_.setup.clock) {}
  // Covers the ways out that skip end(), such as an exception from run(). After a normal end this
  // is a second stop(), so a repeated call must stay harmless.
  ~Processor() override { park_.stop(); }
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  boost::asio::awaitable<void> run();

 private:
  Wanted wanted() const { return {pairing_.holding(), !gaps_.flowing() && !gaps_.system_closed()}; }
  std::optional<SourceOrder::Woken> take_ready() {
    return sources_.take_ready(wanted(), loop_, clock_.now(), next_tick_, pairing_.deadline(),
                               *subscription_);
  }

  void on_mic(PooledChunk m);
  void on_sys(std::optional<PooledChunk> s);
  void finish(const ReferencePairing::Pair& pair);
  void on_tick(Clock::time_point at);
  void on_event(const records::AppEvent& event);
  bool stopped();
  void end();

  // The authoritative role with the client running, asked once the state's lock is let go.
  bool transcriber_now() const {
    const bool role = in_.capture_state->lock()->is_transcriber;
    return role && in_.transcription->is_running();
  }
  void mark_transcriber() {
    if (transcriber_now()) window_.mark_transcriber();
  }
  void role_lost(std::string_view reason);

  // What the gap keeper asks for.
  void system_alone(const PooledChunk& chunk) override;
  bool echo_active() override { return signal_.active(); }
  void renew_echo() override { signal_.rebuild(); }
  bool sending() override { return feed_.sending(); }
  // Fills a gap in both lanes: silence for the microphone and an empty span for the system side.
  bool send_silence(std::size_t frames) override {
    return feed_.send_quiet(signal_.stereo(signal_.silence(frames), {}));
  }
  void skip(std::uint64_t samples) override { feed_.skip(samples); }
  bool capture_stopped() override { return stop_seen_ || !in_.capture_state->lock()->is_running; }

  Inputs in_;
  // Refers to the clock that in_.setup.clock owns, so in_ must stay declared before it and must
  // keep that pointer for the processor's whole life.
  Clock& clock_;
  AecRoute route_;
  std::uint32_t session_;
  std::uint64_t loop_ = 0;
  SourceOrder sources_;
  std::unique_ptr<bus::EventSubscription> subscription_;
  bool stop_seen_ = false;  // the capture was stopped: the queue's close is the ordinary end
  Clock::time_point next_tick_;
  TranscriberFeed feed_;
  ReferencePairing pairing_;
  GapKeeper gaps_;
  ChunkSignal signal_;
  HealthWindow window_;
  std::optional<std::string> meeting_id_;
  // The processor's one wake-up: both chunk queues, the bus, the tick and a held chunk's deadline
  // ring it.
  Park park_;
};

// A microphone chunk in: the keeper keeps the lanes' time, then the pairing finds its reference.
void Processor::on_mic(PooledChunk m) {
  const auto now = clock_.now();
  window_.count_mic_chunk();
  gaps_.mic(now);
  ReferencePairing::Pair pair;
  // Waiting means the pairing has kept the chunk. It is finished later, by on_sys() when system
  // audio arrives or by the deadline branch in run(). Any other result fills `pair` for use now.
  if (pairing_.pair(std::move(m), signal_.system_arriving() && !gaps_.system_closed(), clock_.now(),
                    pair) != PairingEvent::Waiting)
    finish(pair);
}

void Processor::on_sys(std::optional<PooledChunk> s) {
  // An empty `s` means the system queue has closed. A held microphone chunk is released in that
  // case too, so it is not left waiting for a reference that cannot come.
  if (pairing_.holding()) {
    gaps_.reference(std::move(s));
    ReferencePairing::Pair pair;
    (void)pairing_.release(clock_.now(), pair);
    finish(pair);
    return;
  }
  // What the keeper hands back here is a microphone chunk, so it takes the ordinary microphone
  // path.
  if (auto late = gaps_.sys(std::move(s))) on_mic(std::move(*late));
}

// The paired chunk's signal work, its time kept, and the send.
void Processor::finish(const ReferencePairing::Pair& pair) {
  // Needs pair.mic to be set; pair.reference may be null, and the system side is then an empty
  // span.
  mark_transcriber();
  const std::span<const float> s =
      pair.reference ? pair.reference->samples() : std::span<const float>();
  const auto p = signal_.mic(pair.mic->samples(), s, gaps_.system_closed(), window_);
  // carry() is not asked about an empty result, so a chunk that yields no output adds no time to
  // the lanes. The signal work above runs whether or not this client sends, which keeps the
  // measurements going while another client is the transcriber.
  if (p.empty() || !gaps_.carry(p.size(), true)) return;
  if (feed_.sending()) feed_.send(signal_.stereo(p, s));
}

void Processor::system_alone(const PooledChunk& chunk) {
  const std::span<const float> s = chunk.samples();
  if (s.empty()) return;
  signal_.system_only(s, gaps_.system_closed());
  mark_transcriber();
  if (!gaps_.carry(s.size(), false)) return;
  // The microphone lane gets as many silent samples as the system chunk holds, so that the two
  // stay level in the stereo block: 160 system samples go out beside 160 zeros.
  if (feed_.sending()) feed_.send(signal_.stereo(signal_.silence(s.size()), s));
}

void Processor::on_tick(Clock::time_point at) {
  // The next tick counts from the time this one was due, not from when it ran, so delays do not
  // add up. A tick due at 10 s but handled at 10.4 s still puts the next one at 15 s.
  next_tick_ = at + kProcessorTick;
  // The route is compared on the tick alone, so a change published by the watcher takes effect at
  // the next tick, up to 5 s later if the loop is on time.
  if (const AecRoute offered = in_.route_rx.get(); !(offered == route_)) {
    signal_.set_active(offered.kind == AecRoute::Kind::Active);
    route_ = offered;
  }
  gaps_.tick(clock_.now());
  if (!window_.due(at)) return;
  HealthWindow::Inputs inputs;
  inputs.aec = signal_.statistics();
  inputs.transcriber_now = [this] { return transcriber_now(); };
  // The generation is captured by value, so the statistics call names the session this processor
  // was started for.
  inputs.tick = [gen = in_.stats_generation](double secs, bool speech, bool transcriber) {
    const auto report = stats::window_tick(secs, speech, transcriber, gen);
    return WindowTranscription{report.counters.rx_finals, report.counters.words_mic,
                               report.counters.words_sys};
  };
  window_.evaluate(at, inputs, *in_.bus);
}

void Processor::role_lost(std::string_view reason) {
  // If a newer session has begun its statistics, the loss belongs to an older generation and must
  // not be noted against the new one. The silence window is this processor's own and is reset
  // either way.
  if (stats::current_generation() == in_.stats_generation) (void)stats::note_transcriber_lost();
  window_.reset_silence(reason, *in_.bus);
}

// Each event handled here is one acts_on() rings the loop for.
void Processor::on_event(const records::AppEvent& event) {
  if (const auto* missed = std::get_if<records::EventsMissed>(&event)) {
    const bool role = in_.capture_state->lock()->is_transcriber;
    log::warn(kTarget,
              "⚠️ Missed {} events - re-read authoritative role: is_transcriber {} -> {}",
              missed->count, feed_.transcriber(), role);
    // Both comparisons need the old role from the feed, so they must come before
    // set_transcriber(). Going from false to true arms the skip, true to false counts as a lost
    // role, and an unchanged role does neither.
    if (!feed_.transcriber() && role) window_.arm_skip();
    if (feed_.transcriber() && !role) role_lost("role_lost_missed_events");
    feed_.set_transcriber(role);
    const bool muted = in_.capture_state->lock()->os_muted;
    // The mute events may be among those missed, so the state's flag stands in for them. It acts
    // only on a difference, and the silence is reset only when the change is to muted.
    if (muted != window_.muted()) {
      window_.set_muted(muted);
      if (muted) window_.reset_silence("os_muted_missed_events", *in_.bus);
    }
  } else if (std::holds_alternative<records::CaptureInputMuted>(event)) {
    // A repeated mute event changes nothing. This matters after missed events, where the flag may
    // already have been taken from the capture state before a queued mute event is read.
    if (!window_.muted()) {
      window_.set_muted(true);
      window_.reset_silence("os_muted", *in_.bus);
    }
  } else if (std::holds_alternative<records::StopCapture>(event)) {
    stop_seen_ = true;
  } else if (std::holds_alternative<records::CaptureInputUnmuted>(event)) {
    window_.set_muted(false);
  } else if (std::holds_alternative<records::RestartAudioStream>(event)) {
    // The worker restarts the microphone now.
    if (auto late = gaps_.restart()) on_mic(std::move(*late));
  } else if (std::holds_alternative<records::TranscriptionConnected>(event)) {
    if (feed_.reconnecting()) {
      log::info(kTarget, "▶️ Transcription reconnected, resuming normal operation");
    } else {
      log::debug(kTarget, "✅ Transcription connected (initial connection)");
    }
    feed_.set_reconnecting(false);
  } else if (std::holds_alternative<records::TranscriptionDisconnected>(event)) {
    // The client announces a stop again when its stream task ends; by then a quick role flip may
    // have started it anew, and that one must keep sending.
    if (in_.transcription->is_running()) return;
    log::info(kTarget, "Transcription disconnected - stopping audio send, processor stays alive");
    // Only the feed's flag changes here; the role in CaptureState is left alone. Sending resumes
    // after a TranscriberRoleChanged with true, or after missed events when the state still holds
    // the role. A TranscriptionConnected does not restore it.
    feed_.set_transcriber(false);
  } else if (const auto* r = std::get_if<records::TranscriptionReconnecting>(&event)) {
    feed_.set_reconnecting(true);
    log::info(kTarget, "⏸️ Transcription reconnecting (attempt {}), suppressing error logs...",
              r->attempt);
  } else if (const auto* e = std::get_if<records::TranscriptionError>(&event)) {
    log::warn(kTarget, "Transcription error: {} - stopping audio send, processor stays alive",
              e->message);
    feed_.set_transcriber(false);
  } else if (const auto* role = std::get_if<records::TranscriberRoleChanged>(&event)) {
    feed_.set_transcriber(role->is_transcriber);
    log::info(kTarget, "🎯 Multichannel processor role changed: is_transcriber={}",
              role->is_transcriber);
    if (role->is_transcriber) {
      window_.arm_skip();
    } else {
      role_lost("role_lost");
    }
  }
}

// As capture_stopped(), with a stop not read yet from the subscription.
bool Processor::stopped() {
  // StopCapture does not ring the loop, so it may still be queued when the microphone queue
  // closes. Finding it lets end() log at info level, not error. The other events read here are
  // dropped, as the loop is already over.
  while (auto event = subscription_->try_recv()) {
    if (std::holds_alternative<records::StopCapture>(*event)) stop_seen_ = true;
  }
  return capture_stopped();
}

void Processor::end() {
  const auto level = stopped() ? log::Level::Info : log::Level::Error;
  log::log(level, kTarget,
           "❌ MICROPHONE CHANNEL CLOSED (from mic_rx.recv()) - multichannel processor exiting");
  log::log(level, kTarget, "   Loop iteration: {}, mic channel sender was dropped", loop_);
  gaps_.log_summary();
  signal_.stats().log_summary("aec3", "processor_exit");
  (void)stats::log_session_summary("processor_exit", in_.stats_generation);
  window_.reset_silence("processor_exit", *in_.bus);
  {
    // A full stop clears the grace before the processor ends: that one must stay cleared.
    auto state = in_.capture_state->lock();
    // Writing the grace back lets the next session of the same meeting carry on from it, since
    // run() reads silence_grace_secs when it starts.
    if (state->meeting_id == meeting_id_) state->silence_grace_secs = window_.grace();
  }
  signal_.flush_tape();
  park_.stop();
  log::info(kTarget, "❌ Multichannel audio processor task exiting");
}

boost::asio::awaitable<void> Processor::run() {
  log::info(kTarget, "🚀 Capture session {} starting ({})", session_, debug_text(route_));
  {
    // Role, mute, grace and meeting are read under one lock, so they describe the same moment. The
    // subscription already exists from the constructor, so a role change published after this read
    // still reaches on_event().
    auto state = in_.capture_state->lock();
    feed_.set_transcriber(state->is_transcriber);
    window_ = HealthWindow(next_tick_, state->silence_grace_secs, state->os_muted);
    meeting_id_ = state->meeting_id;
  }
  log::info(kTarget, "🎯 Multichannel processor initialized with is_transcriber={}",
            feed_.transcriber());
  signal_.set_tape(in_.setup.tape ? in_.setup.tape() : AudioTape::open_from_env());
  const auto executor = co_await boost::asio::this_coro::executor;
  // Every source rings the one wakeup, and every wake is followed by a look at all of them: a
  // source made ready after the look rings again, so the park that follows ends at once.
  const std::shared_ptr<const Wakeup> wakeup = park_.bell();
  (void)in_.mic_rx.ring(wakeup);
  (void)in_.sys_rx.ring(wakeup);
  subscription_->ring_on_event([wakeup] { wakeup->notify(); }, acts_on);
  // next_tick_ still holds the construction time, so the first tick is due already and the ringer
  // starts one tick later.
  park_.start(executor, next_tick_ + kProcessorTick, kProcessorTick);

  for (;;) {
    // Notices are reported as they come, whether a chunk follows or not.
    in_.mic_rx.take_notices();
    std::optional<SourceOrder::Woken> ready = take_ready();
    // A ring for a source not listened to now, or one already taken, parks again.
    while (!ready) {
      // When listen() returns true the sources are looked at once more before the park; when it
      // returns false, the second look is skipped.
      if (sources_.listen(wanted()) && (ready = take_ready())) break;
      // Before a park: the deadline ringer learns the held chunk's deadline, or that none is held.
      park_.set_deadline(pairing_.holding() ? std::optional(pairing_.deadline()) : std::nullopt);
      auto parked = park_.wait();
      if (const auto error = co_await std::move(parked)) {
        // An abort leaves `ready` empty, and the check after this loop turns that into the
        // exception. Any other error is thrown from here.
        if (error != boost::asio::error::operation_aborted)
          throw boost::system::system_error(error);
        break;
      }
      ready = take_ready();
    }
    // The park ends quietly when cancelled; an abort still ends the task.
    if (!ready || (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                      boost::asio::cancellation_type::none) {
      // Throwing bypasses end(), so a cancelled task logs no summaries, does not flush the tape
      // there and leaves the stored grace as it was.
      park_.stop();
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    SourceOrder::Woken woken = std::move(*ready);
    // A notice has nothing to handle in this pass. Going back to the top is enough, because
    // take_notices() runs there first.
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
      // Missing senders alone do not end the loop. With two chunks left in the queue, two passes
      // on this source handle them and the third finds it empty and leaves.
      if (!chunk && gone) break;
      if (chunk) on_mic(std::move(*chunk));
    } else if (woken.source == Source::Sys) {
      const bool gone = in_.sys_rx.senders_gone();
      auto chunk = in_.sys_rx.try_recv();
      // A closed system queue is passed on as an empty chunk and the session goes on with the
      // microphone. With no chunk and senders still there, nothing is done.
      if (chunk || gone) on_sys(std::move(chunk));
    } else if (woken.source == Source::Tick) {
      on_tick(next_tick_);
    } else {
      // The remaining source is the held chunk's deadline: the pairing gives the chunk up, and it
      // is finished without waiting longer for system audio.
      ReferencePairing::Pair pair;
      (void)pairing_.expire(clock_.now(), pair);
      finish(pair);
    }
    ++loop_;
  }
  end();
}

// run() is a member coroutine and holds only a bare `this`. The shared pointer in this coroutine's
// frame keeps the Processor alive through every suspension, so it must stay a by-value parameter.
boost::asio::awaitable<void> run_multichannel_processor(std::shared_ptr<Processor> processor) {
  auto body = processor->run();
  co_await std::move(body);
}

}  // namespace

runtime::JoinHandle<void> spawn_multichannel_processor(
    runtime::Runtime& runtime, ChunkReceiver mic_rx, ChunkReceiver sys_rx,
    std::shared_ptr<TranscriptionService> transcription, std::shared_ptr<bus::EventBus> event_bus,
    std::shared_ptr<records::CaptureState> capture_state, ProcessorSetup setup) {
  non_finite_sample_counter().reset();
  microphone::reset_occurrence_counters();
  system_audio::reset_occurrence_counters();
  // The clock and the canceller maker must be filled in before the Processor is built, because it
  // dereferences the clock in its constructor. setup.host has no default and must not be null.
  if (!setup.clock) setup.clock = std::make_shared<runtime::SystemClock>();
  if (!setup.make_canceller) setup.make_canceller = [] { return make_echo_canceller(16000); };
  if (!setup.tape) (void)AudioTape::open_from_env();
  // The same decision seeds the watch channel and the processor's own route, so the first tick
  // sees a change only if the watcher has published one.
  const AecRoute route = decide_aec_route(*setup.host);
  auto [route_tx, route_rx] = runtime::watch(route);
  (void)runtime.spawn(
      watch_aec_route(setup.host, runtime.blocking(), setup.clock, route, std::move(route_tx)));
  // Must come before the setup is moved into Inputs below.
  auto canceller = setup.make_canceller();
  const std::uint64_t generation = stats::begin_session();
  auto processor = std::make_shared<Processor>(
      Inputs{std::move(mic_rx), std::move(sys_rx), std::move(transcription), std::move(event_bus),
             std::move(capture_state), std::move(route_rx), route, generation, std::move(setup)},
      std::move(canceller));
  return runtime.spawn(run_multichannel_processor(std::move(processor)));
}

}  // namespace desktop::audio::manager
