/*
 * Runs one capture session from start to teardown on a thread and runtime of its own. The spawner
 * completes the worker and starts the thread, whose main function blocks on run_async; there a
 * Session builds the queues, processor, microphone and system audio, then follows bus events until
 * one ends it. Microphone recovery shares the event loop and works on the same stream, sender and
 * device slots. Teardown stops the producers and drops the senders before it waits for the
 * processor. A processor that outlasts this wait is handed, with its runtime, to a detached thread
 * that drains it.
 */
#include "audio/manager/worker.h"

#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "audio/overlay_messages.h"
#include "audio/chunk_queue.h"
#include "audio/manager/chat_processor.h"
#include "audio/manager/mic_recovery.h"
#include "audio/manager/microphone/callback.h"
#include "audio/manager/multichannel_processor.h"
#include "audio/manager/os_mute/platform_endpoint.h"
#include "audio/manager/session_config.h"
#include "audio/manager/system_audio/callback.h"
#include "context/deployment.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/recv_for.h"
#include "runtime/runtime.h"
#include "services/api_client/token_provider.h"
#include "services/event_bus/event_bus.h"
#include "services/pelda_ipc/pelda_sink.h"

using desktop::records::CaptureState;
using desktop::records::CaptureStateSnapshot;

namespace desktop::audio::manager {

namespace bus = services::event_bus;
namespace pelda = services::pelda_ipc;
using services::transcription::TranscriptionService;

namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::worker";

// The endpoint id the mute monitor binds: what follows the host part of a device id.
std::string endpoint_id_of(const std::string& device_id) {
  // The split is at the first colon, so later ones stay in the id: "host:a:b" gives "a:b". An id
  // without a colon is returned whole.
  const auto colon = device_id.find(':');
  return colon == std::string::npos ? device_id : device_id.substr(colon + 1);
}

// The system clock and the build's speech endpoint where the environment names none.
WorkerEnvironment with_defaults(WorkerEnvironment env) {
  // Fields already set are left alone, so the second pass, in Session's constructor after the
  // spawner's, changes nothing.
  if (!env.clock) env.clock = std::make_shared<runtime::SystemClock>();
  if (env.speech_endpoint.empty())
    env.speech_endpoint = std::string(context::deployment::kSpeechEndpoint);
  return env;
}

// One session's state, living in run_async's coroutine frame. The recovery callbacks capture this,
// so a Session must stay at the address where it was built.
class Session {
 public:
  // env_ gets its defaults before mic_recovery_ is built, because microphone_for_recovery() reads
  // env_.clock. Initialisation follows the order of declaration, so moving the members would break
  // this.
  Session(AudioWorker worker, runtime::Runtime& rt, WorkerEnvironment env)
      : w_(std::move(worker)),
        rt_(rt),
        env_(with_defaults(std::move(env))),
        mic_recovery_(microphone_for_recovery()) {}

  // Gives the processor's handle back when it was still running after the shutdown wait, otherwise
  // nothing.
  boost::asio::awaitable<std::optional<runtime::JoinHandle<void>>> run();

 private:
  // Returns the microphone's error text, or nothing when it opened; no other start failure is
  // reported through it.
  boost::asio::awaitable<std::optional<std::string>> start_capture_session();
  // True ends the session: run() then leaves its loop and shuts down.
  boost::asio::awaitable<bool> handle(const records::AppEvent& event);
  boost::asio::awaitable<void> resynchronise();
  boost::asio::awaitable<void> end_on_transcription_failure(const std::string& message);
  boost::asio::awaitable<std::optional<runtime::JoinHandle<void>>> shutdown();

  boost::asio::awaitable<void> apply_transcriber_role(bool is_transcriber);
  boost::asio::awaitable<void> update_pelda_capture_input(const records::AppEvent& event);
  boost::asio::awaitable<void> send_pelda_idle_state(std::string_view reason);
  void start_os_mute_monitor();
  void notify_mute_monitor_device();
  SessionMicrophone microphone_for_recovery();

  bool is_notes() const { return w_.mode() == "notes"; }
  TranscriptionService& transcription() { return *w_.transcription_client(); }

  AudioWorker w_;
  runtime::Runtime& rt_;
  WorkerEnvironment env_;
  std::unique_ptr<bus::EventSubscription> subscription_;
  std::shared_ptr<CaptureState> state_;
  // Empty until the microphone has opened, and again once shutdown() has released it.
  std::optional<microphone::MicrophoneStream> mic_stream_;
  // Until this session has started the client, a TranscriptionError can only be the previous
  // session's: its runtime may still be draining.
  bool started_client_ = false;
  // Last: it holds references to the slots above.
  MicRecovery mic_recovery_;
};

boost::asio::awaitable<std::optional<runtime::JoinHandle<void>>> Session::run() {
  log::debug(kTarget, "🎯 AudioWorker run_async started - event-driven architecture");
  // Subscribing comes before the slow start, so that events published while devices open and the
  // token is fetched can still reach the loop.
  subscription_ = w_.event_bus()->subscribe();
  state_ = w_.capture_state();

  auto starting = start_capture_session();
  const std::optional<std::string> mic_error = co_await std::move(starting);

  // A role set before the subscription brings no event, so it is read from the shared state. If
  // the event arrives as well, apply_transcriber_role() finds the client running and does nothing.
  // The lock ends with this condition and is not held across the await.
  if (state_->lock()->is_transcriber) {
    log::info(kTarget,
              "🎙️ Transcriber role already set — starting transcription (TKQ-2845 replay)");
    auto replay = apply_transcriber_role(true);
    co_await std::move(replay);
  }
  log::debug(kTarget, "🎧 Waiting for audio control events...");
  // A microphone that did not open does not end the session; recovery takes over from the error
  // text while the loop serves the bus.
  if (mic_error) mic_recovery_.start_without_microphone(*mic_error);

  for (;;) {
    // What is already due goes before the next event, so a busy bus starves neither.
    if (mic_recovery_.run_due()) continue;
    auto receiving = subscription_->recv();
    // Two levels of empty: the outer one means that recovery's wake came first and no event was
    // taken, the inner one that the bus has closed.
    std::optional<std::optional<records::AppEvent>> received;
    if (!mic_recovery_.waiting()) {
      received = co_await std::move(receiving);
    } else {
      // Only the bus branch takes anything; waking only brings the loop back to run_due().
      using namespace boost::asio::experimental::awaitable_operators;
      auto waking = mic_recovery_.wake();
      // The operator waits for whichever finishes first and cancels the other. The variant's index
      // 0 is the bus, index 1 the wake.
      auto either = std::move(receiving) || std::move(waking);
      auto woken = co_await std::move(either);
      if (woken.index() == 0) received = std::get<0>(std::move(woken));
    }
    if (!received) continue;
    // A closed bus leaves by break, so it goes through the same ordered shutdown as a StopCapture.
    if (!*received) {
      log::error(kTarget, "❌ Event bus closed unexpectedly");
      break;
    }
    // handle() takes a reference into received, which stays valid because it is awaited here
    // before the next round replaces it.
    auto handling = handle(**received);
    const bool end = co_await std::move(handling);
    if (end) break;
  }
  auto down = shutdown();
  co_return co_await std::move(down);
}

boost::asio::awaitable<std::optional<std::string>> Session::start_capture_session() {
  log::info(kTarget, "🎬 Starting capture session - mode: {}, mic_only: {}", w_.mode(),
            w_.mic_only());
  // Started before the microphone opens, so that notify_mute_monitor_device() below has a monitor
  // to bind to the opened device.
  start_os_mute_monitor();

  auto sys = make_chunk_queue();
  auto mic = make_chunk_queue();
  // Set while the receiver is still here, since it moves into the processor task below. The
  // handler keeps its own copy of the bus pointer.
  mic.rx.set_notice_handler([bus = w_.event_bus()](const ChunkNotice& notice) {
    microphone::report_notice(notice, *bus);
  });
  log::debug(kTarget, "🔧 Created fresh audio channels (buffer size: {})", kChunkPoolSize);
  std::optional<ChunkReceiver> unused_sys_rx;
  if (w_.mode() == "chat") {
    log::debug(kTarget, "Starting chat mode audio processing (mic only)");
    w_.processor = rt_.spawn(run_chat_processor(std::move(mic.rx), w_.transcription_client()));
    unused_sys_rx = std::move(sys.rx);
  } else {
    log::debug(kTarget, "Starting multichannel audio processing with AEC3");
    ProcessorSetup setup{env_.host, env_.clock, env_.make_canceller, env_.tape};
    // The processor is spawned before any device opens, so both queues have a consumer by the time
    // the first chunk is sent.
    w_.processor =
        spawn_multichannel_processor(rt_, std::move(mic.rx), std::move(sys.rx),
                                     w_.transcription_client(), w_.event_bus(), state_, setup);
  }
  log::debug(kTarget, "✅ Processor task spawned successfully, starting mic stream...");
  // The worker keeps both senders so that recovery can reuse the microphone's, and shutdown() can
  // drop them to end the processor's input.
  w_.mic_tx = std::move(mic.tx);
  w_.sys_tx = std::move(sys.tx);

  // A missing provider or a failed request is not fatal: the token stays empty and the
  // configuration is built without it.
  std::optional<std::string> token;
  if (w_.token_provider()) {
    auto asking = w_.token_provider()->get_token();
    Result<std::string> got = co_await std::move(asking);
    if (got)
      token = strip_bearer(std::move(got).value());
    else
      log::warn(kTarget, "Could not get auth token: {}", got.error());
  } else {
    log::warn(kTarget, "Could not get auth token: {}", "no token provider");
  }
  auto config = make_transcription_config(w_.mode(), env_.speech_endpoint, std::move(token));
  // The copy is stored before chat mode moves the original into start(). Each later resume in
  // apply_transcriber_role() starts from it.
  w_.transcription_config = config;
  if (w_.mode() == "chat") {
    log::debug(kTarget, "🎤 Chat mode: auto-starting transcription (no coordination needed)");
    // Set before start() is awaited, so that an error published while the client is still starting
    // counts as this session's own and is not ignored as stale.
    started_client_ = true;
    auto starting = transcription().start(std::move(config));
    auto started = co_await std::move(starting);
    if (!started)
      log::error(kTarget, "Failed to start transcription for chat mode: {}",
                 started.error().display());
  } else {
    log::debug(kTarget,
               "Transcription config stored, waiting for set_transcriber_role(true) to "
               "start");
  }

  // Opening a device can take as long as the driver wants: not on a scheduler thread.
  auto opening = rt_.spawn_blocking([opener = w_.mic_opener, events = w_.event_bus(),
                                     tx = w_.mic_tx]() -> Result<microphone::OpenedMicrophone> {
    // The task works on its own copies of the opener, bus and sender, so it touches no Session
    // member from the blocking pool.
    if (!opener) return Err(std::string("no microphone opener"));
    return microphone::open_microphone_with_fallback(*opener, events, tx);
  });
  auto joined = co_await opening.join();
  std::optional<std::string> mic_error;
  // Three outcomes: the blocking task itself failed, the opener answered with an error, or a
  // microphone was opened. The first two both end up as text in mic_error.
  if (!joined.ok()) {
    mic_error = joined.error().message;
  } else if (!joined.value()) {
    mic_error = joined.value().error();
  } else {
    auto opened = std::move(joined).value().value();
    mic_stream_.emplace(std::move(opened.stream));
    log::debug(kTarget, "Microphone capture started with AEC3 echo cancellation");
    if (opened.entry && !opened.entry->is_default)
      w_.event_bus()->publish(records::DeviceChanged{to_device_info(*opened.entry)});
    // The entry is moved only after the event above has read it, and before the monitor is bound,
    // because the binding takes its id and name from current_device.
    w_.current_device = std::move(opened.entry);
    notify_mute_monitor_device();
  }
  if (mic_error) log::error(kTarget, "❌ Microphone capture could not start: {}", *mic_error);

  // The poller receives its own share of the sender, so dropping w_.sys_tx later is not enough to
  // close that queue; the poller has to stop too. A failed start is logged and the session goes on
  // with the microphone.
  if (w_.mic_only()) {
    log::debug(kTarget, "Skipping system audio (mic_only mode)");
  } else if (auto started = system_audio::start_system_audio(env_.host, w_.sys_tx, w_.event_bus(),
                                                             rt_, *env_.clock);
             !started) {
    log::error(kTarget, "Failed to start system audio: {}", started.error());
  }
  co_return mic_error;
}

boost::asio::awaitable<bool> Session::handle(const records::AppEvent& event) {
  if (std::holds_alternative<records::StopCapture>(event)) {
    log::info(kTarget, "🛑 Received StopCapture event, shutting down worker");
    co_return true;
  }
  if (auto* missed = std::get_if<records::EventsMissed>(&event)) {
    log::warn(kTarget, "⚠️ AudioWorker missed {} events", missed->count);
    // The missed events cannot be read again, so the shared state stands in for them. is_running
    // being false is taken as a lost StopCapture; while it is true, the session goes on and role
    // and mute are brought back in line.
    if (!state_->lock()->is_running) {
      log::warn(
          kTarget,
          "🛑 Capture is no longer running after missing {} events — treating as a dropped "
          "StopCapture and shutting down worker",
          missed->count);
      co_return true;
    }
    auto resync = resynchronise();
    co_await std::move(resync);
    co_return false;
  }
  if (auto* role = std::get_if<records::TranscriberRoleChanged>(&event)) {
    log::info(kTarget, "🎯 Received TranscriberRoleChanged event: is_transcriber={}",
              role->is_transcriber);
    auto applying = apply_transcriber_role(role->is_transcriber);
    co_await std::move(applying);
    co_return false;
  }
  if (auto* failed = std::get_if<records::TranscriptionError>(&event)) {
    if (!started_client_) {
      log::warn(kTarget,
                "Ignoring stale TranscriptionError (this session has not started transcription): "
                "{}",
                failed->message);
      co_return false;
    }
    // The shared state, the bus and the pelda are updated first; the true below then makes run()
    // shut down.
    auto ending = end_on_transcription_failure(failed->message);
    co_await std::move(ending);
    co_return true;
  }
  if (auto* reconnecting = std::get_if<records::TranscriptionReconnecting>(&event)) {
    log::info(kTarget, "🔄 Transcription reconnecting (attempt {}), audio capture continues",
              reconnecting->attempt);
    co_return false;
  }
  // Recovery sees the event before the branches below, and one that it takes ends here. The order
  // decides who handles a device or capture-input event that both know.
  if (mic_recovery_.handle(event)) co_return false;
  if (std::holds_alternative<records::CaptureInputSilent>(event) ||
      std::holds_alternative<records::CaptureInputRecovered>(event) ||
      std::holds_alternative<records::CaptureInputMuted>(event) ||
      std::holds_alternative<records::CaptureInputUnmuted>(event)) {
    auto updating = update_pelda_capture_input(event);
    co_await std::move(updating);
    co_return false;
  }
  if (auto* changed = std::get_if<records::DeviceChanged>(&event)) {
    log::info(kTarget, "🎤 Device changed notification: {} (is_default: {})",
              changed->value.device_name, changed->value.is_default);
  }
  co_return false;
}

// Brings the session in line with the shared state after a gap in the events. Each step acts on a
// difference only, so a gap that lost nothing relevant changes nothing. Silence is not rebuilt
// here.
boost::asio::awaitable<void> Session::resynchronise() {
  // Copied out so that the lock is released before the await.
  const bool role = state_->lock()->is_transcriber;
  auto applying = apply_transcriber_role(role);
  co_await std::move(applying);
  // Read after the role change has been awaited, so a mute that changed meanwhile is seen. For
  // example, os_muted true with capture_input_state Normal replays a muted event, and false with
  // MuteReported an unmuted one; when the two agree, nothing is sent.
  const bool muted = state_->lock()->os_muted;
  const bool mute_reported = w_.capture_input_state == CaptureInputState::MuteReported;
  if (muted && !mute_reported) {
    std::optional<std::string> name;
    if (w_.current_device) name = w_.current_device->name;
    const records::AppEvent event = records::CaptureInputMuted{std::move(name)};
    auto updating = update_pelda_capture_input(event);
    co_await std::move(updating);
  } else if (!muted && mute_reported) {
    const records::AppEvent event = records::CaptureInputUnmuted{};
    auto updating = update_pelda_capture_input(event);
    co_await std::move(updating);
  }
}

boost::asio::awaitable<void> Session::end_on_transcription_failure(const std::string& message) {
  log::error(kTarget, "❌ Transcription service failed: {}", message);
  log::info(kTarget, "🛑 Stopping capture due to transcription service failure");
  {
    // The inner block releases the lock before the publish and the await. The fields are cleared
    // before the event goes out, so a subscriber that reads the state on receiving it does not
    // find the old session still running.
    auto fields = state_->lock();
    fields->is_running = false;
    fields->meeting_id.reset();
    fields->mode.reset();
  }
  w_.event_bus()->publish(
      records::CaptureStatusChanged{false, std::nullopt, std::nullopt, std::nullopt});
  log::error(kTarget, "📡 Published CaptureStatusChanged event (transcription failure)");
  auto idle = send_pelda_idle_state("on transcription failure");
  co_await std::move(idle);
}

// The order matters: producers are told to stop, the senders are dropped so that the processor's
// input can end, and only then is the processor waited for. Waiting earlier would use up the time
// limit while its input was still open.
boost::asio::awaitable<std::optional<runtime::JoinHandle<void>>> Session::shutdown() {
  // Recovery is given up before the stream and sender it refers to are reset below.
  mic_recovery_.abandon();
  log::debug(kTarget, "❌ Shutting down audio session with managers");
  // take() empties the slot, so the poller no longer counts as registered for the next session.
  // The result of send() is ignored because false only means that the poller has already gone.
  if (auto poller = system_audio::poller_stop_slot().take()) {
    (void)poller->send();
    log::debug(kTarget, "Sent stop signal to system-audio polling task");
  }
  {
    auto stopping = transcription().stop();
    auto stopped = co_await std::move(stopping);
    if (stopped)
      log::debug(kTarget, "Transcription client stopped");
    else
      log::error(kTarget, "Failed to stop transcription client: {}", stopped.error().display());
  }

  log::debug(kTarget, "❌ Shutting down audio session");
  // Moving the pointer out clears w_.mute_monitor, so the recovery callbacks find no monitor from
  // here on. The task's copy keeps the monitor alive while stop() blocks.
  if (w_.mute_monitor) {
    // The monitor bounds its own wait (2 s) and blocks while it waits.
    std::shared_ptr<os_mute::OsMuteMonitor> monitor = std::move(w_.mute_monitor);
    auto stopping = rt_.spawn_blocking([monitor] { monitor->stop(); });
    (void)co_await stopping.join();
  }
  w_.capture_input_state = CaptureInputState::Normal;
  // The device stream goes before the worker's sender, so capture ends before the queue is let go.
  mic_stream_.reset();
  w_.mic_tx.reset();
  log::debug(kTarget, "🔧 Dropped mic_tx sender - mic channel will close");
  w_.sys_tx.reset();
  log::debug(kTarget, "🔧 Dropped sys_tx sender - system audio channel will close");

  std::optional<runtime::JoinHandle<void>> leftover;
  if (w_.processor) {
    // Taken out of the worker so that an unfinished processor can be returned to the caller
    // instead of being dropped with the Session.
    runtime::JoinHandle<void> processor = std::move(*w_.processor);
    w_.processor.reset();
    auto waiting = processor.join_for(*env_.clock, kProcessorShutdownWait);
    auto ended = co_await std::move(waiting);
    constexpr std::string_view name = "processor";
    // A clean end and a failed task both finish here. The abandoned kind means that the wait ran
    // out while the task still runs, so its handle goes to the caller for the longer drain.
    if (ended.ok()) {
      log::debug(kTarget, "{} exited cleanly", name);
    } else if (ended.error().kind == runtime::JoinError::Kind::abandoned) {
      log::warn(kTarget,
                "{} still running after 500ms; continuing shutdown, it gets a bounded drain window "
                "to log its session summary before the worker runtime is torn down",
                name);
      leftover = std::move(processor);
    } else {
      log::warn(kTarget, "{} panicked: {}", name, ended.error().message);
    }
  }

  {
    auto stopping = transcription().stop();
    auto stopped = co_await std::move(stopping);
    if (!stopped)
      log::error(kTarget, "Failed to stop transcription client: {}", stopped.error().display());
  }
  // The slot was emptied above, so a sender found now was registered during the teardown and gets
  // its stop here.
  if (auto poller = system_audio::poller_stop_slot().take()) (void)poller->send();
  log::debug(kTarget, "Audio worker task shutting down");
  subscription_.reset();
  state_.reset();
  co_return leftover;
}

// Acts on a mismatch only: not transcriber but running stops the client, transcriber but not
// running starts it, and the two agreeing cases return at once. That makes it fit for live events,
// the replay at start and a resynchronisation alike.
boost::asio::awaitable<void> Session::apply_transcriber_role(bool is_transcriber) {
  const bool running = transcription().is_running();
  if (!is_transcriber) {
    if (!running) {
      log::debug(kTarget, "Transcription already stopped, no action needed");
      co_return;
    }
    log::info(kTarget, "⏸️ Pausing transcription (becoming backup capturer)");
    // This stops the client alone. Microphone, queues and processor keep running, so a later
    // resume needs no device to be reopened.
    auto stopping = transcription().stop();
    auto stopped = co_await std::move(stopping);
    if (stopped)
      log::info(kTarget, "✅ Transcription paused, audio capture continues");
    else
      log::error(kTarget, "Failed to pause transcription: {}", stopped.error().display());
    co_return;
  }
  if (running) {
    log::debug(kTarget, "Transcription already running, no action needed");
    co_return;
  }
  if (!w_.transcription_config) {
    log::warn(kTarget, "⚠️ Cannot resume transcription: no stored config");
    co_return;
  }
  log::info(kTarget, "🎙️ Resuming transcription (becoming transcriber)");
  started_client_ = true;
  // The stored configuration is passed without being moved from, so it is still there for the next
  // pause and resume.
  auto starting = transcription().start(*w_.transcription_config);
  auto started = co_await std::move(starting);
  if (started)
    log::info(kTarget, "✅ Transcription resumed successfully");
  else
    log::error(kTarget, "Failed to resume transcription: {}", started.error().display());
}

// Expects one of the four capture-input events; whatever is not silent, muted or recovered is
// treated as unmuted. It first decides whether the event matters in the current state, then sends
// the pelda message, and last records the new state.
boost::asio::awaitable<void> Session::update_pelda_capture_input(const records::AppEvent& event) {
  const bool silent = std::holds_alternative<records::CaptureInputSilent>(event);
  const bool muted = std::holds_alternative<records::CaptureInputMuted>(event);
  const bool recovered = std::holds_alternative<records::CaptureInputRecovered>(event);
  const CaptureInputState before = w_.capture_input_state;
  // Mute outranks silence. Silence during a reported mute is ignored, a mute is handled in every
  // state, and a recovery or unmute counts only if its own warning was reported. From Normal, the
  // sequence muted, silent, recovered, unmuted is therefore handled, ignored, ignored, handled.
  const bool handled = silent      ? before != CaptureInputState::MuteReported
                       : muted     ? true
                       : recovered ? before == CaptureInputState::SilenceReported
                                   : before == CaptureInputState::MuteReported;
  bool sent = false;
  if (handled) {
    const CaptureStateSnapshot view = state_->state_snapshot();
    auto& sink = *w_.pelda_sink();
    auto reading = sink.current_state();
    const std::optional<pelda::PeldaState> current = co_await std::move(reading);
    // An empty message means that there is nothing to show for this event; sent then stays false.
    auto message = capture_input_pelda_message(event, w_.mode(), view, current);
    if (message) {
      log::info(kTarget, "[PeldaIPC] Capture-input event {} -> pelda state {}",
                records::debug_text(event), pelda::state_name(message->state));
      // A warning is sent whatever the pelda shows now. A restore goes out only if the capture
      // warning is still up, so it does not overwrite a state that the pelda has moved on to in
      // the meantime.
      if (silent || muted) {
        auto sending = sink.send_state(message->state, std::move(message->payload));
        auto done = co_await std::move(sending);
        if (done)
          sent = true;
        else
          log::error(kTarget, "[PeldaIPC] Failed to send capture-input pelda state: {}",
                     done.error());
      } else {
        auto sending = sink.send_state_if_current(pelda::PeldaState::PanelCaptureWarning,
                                                  message->state, std::move(message->payload));
        auto done = co_await std::move(sending);
        if (!done) {
          log::error(kTarget, "[PeldaIPC] Failed to send capture-input pelda state: {}",
                     done.error());
        } else if (*done) {
          sent = true;
        } else {
          log::info(kTarget, "[PeldaIPC] Capture-input restore skipped: the pelda moved on");
        }
      }
    }
  }
  // Silence is recorded only if its warning was sent, so a later recovery does not restore a
  // warning that never appeared. A mute is recorded even if sending failed, so the matching unmute
  // is still handled. Recovery and unmute return to Normal whether or not the restore was sent.
  if (silent) {
    if (sent) w_.capture_input_state = CaptureInputState::SilenceReported;
  } else if (muted) {
    w_.capture_input_state = CaptureInputState::MuteReported;
  } else if (recovered) {
    if (before != CaptureInputState::MuteReported)
      w_.capture_input_state = CaptureInputState::Normal;
  } else if (before == CaptureInputState::MuteReported) {
    w_.capture_input_state = CaptureInputState::Normal;
  }
}

boost::asio::awaitable<void> Session::send_pelda_idle_state(std::string_view reason) {
  // Other modes leave the pelda alone. In notes mode a failed send is logged only, so it cannot
  // hold up the end of the session.
  if (!is_notes()) {
    log::debug(kTarget, "Skipping pelda update for non-notes mode {}: {}", reason, w_.mode());
    co_return;
  }
  auto sending = w_.pelda_sink()->send_state(pelda::PeldaState::CrescentIdle, {});
  auto sent = co_await std::move(sending);
  if (!sent) log::error(kTarget, "[PeldaIPC] Failed to send idle state: {}", sent.error());
}

void Session::start_os_mute_monitor() {
  // Runs in notes mode only, needs an endpoint factory, and keeps a monitor that the worker
  // already holds instead of starting a second.
  if (!is_notes() || w_.mute_monitor || !w_.mute_endpoint_factory) return;
  log::debug(kTarget, "🔇 Starting OS mute monitor");
  w_.mute_monitor =
      os_mute::OsMuteMonitor::start(w_.mute_endpoint_factory, w_.event_bus(), w_.capture_state());
}

void Session::notify_mute_monitor_device() {
  if (!w_.mute_monitor) return;
  // Without a current device the monitor is bound to nothing explicitly, so it does not stay on
  // the previous endpoint.
  if (w_.current_device)
    w_.mute_monitor->bind(endpoint_id_of(w_.current_device->id), w_.current_device->name);
  else
    w_.mute_monitor->bind(std::nullopt, std::nullopt);
}

// Called from the constructor, when the stream, device and sender slots are still empty. They are
// filled later, and recovery works on the slots themselves.
SessionMicrophone Session::microphone_for_recovery() {
  return {.runtime = rt_,
          .clock = env_.clock,
          .event_bus = w_.event_bus(),
          .opener = w_.mic_opener,
          .mic_tx = w_.mic_tx,
          .stream = mic_stream_,
          .device = w_.current_device,
          .unbind_mute =
              [this] {
                // Tested at each call, because the monitor starts after this callback is made and
                // shutdown() takes it away again.
                if (w_.mute_monitor) w_.mute_monitor->unbind();
              },
          .bind_mute = [this] { notify_mute_monitor_device(); }};
}

// True when the processor ended within the drain window.
boost::asio::awaitable<bool> wait_for_processor(runtime::JoinHandle<void>* processor,
                                                runtime::Clock* clock) {
  auto waiting = processor->join_for(*clock, kProcessorDrainWait);
  auto ended = co_await std::move(waiting);
  // A processor that ended with an error also counts as ended; only a wait that ran out gives
  // false.
  co_return ended.ok() || ended.error().kind != runtime::JoinError::Kind::abandoned;
}

// Owns the previous session's runtime while its processor finishes (at most 5 s).
void drain_processor_then_shutdown(std::unique_ptr<runtime::Runtime> rt,
                                   runtime::JoinHandle<void> processor,
                                   std::shared_ptr<runtime::Clock> clock) {
  // Blocking here keeps driving the old runtime so that the processor can finish. A failed
  // block_on is treated like a timeout: the task is aborted and given a short grace before the
  // runtime goes down.
  auto drained = rt->block_on(wait_for_processor(&processor, clock.get()));
  if (!drained.ok() || !drained.value()) {
    // Cancelled while the runtime still runs, its parked waits unwind instead of outliving it.
    processor.abort();
    (void)processor.wait_for(kRuntimeGrace);
  }
  rt->shutdown(kRuntimeGrace);
  // The handle holds the task's strand, which must go before the runtime's context does.
  processor = {};
}

}  // namespace

// owner_call_ is copied from the shared state at construction and does not follow later changes.
// It is read through capture_state_ because the parameter has already been moved from, so
// capture_state must not be null.
AudioWorker::AudioWorker(
    std::shared_ptr<services::event_bus::EventBus> event_bus,
    std::shared_ptr<CaptureState> capture_state,
    std::shared_ptr<services::api_client::TokenProvider> token_provider,
    std::shared_ptr<services::pelda_ipc::PeldaSink> pelda_sink,
    std::shared_ptr<services::transcription::TranscriptionService> transcription_client,
    std::string mode, bool mic_only)
    : event_bus_(std::move(event_bus)),
      capture_state_(std::move(capture_state)),
      token_provider_(std::move(token_provider)),
      pelda_sink_(std::move(pelda_sink)),
      transcription_client_(std::move(transcription_client)),
      mode_(std::move(mode)),
      mic_only_(mic_only),
      owner_call_(capture_state_->lock()->owner_call) {}

AudioWorker::AudioWorker(AudioWorker&&) noexcept = default;
AudioWorker& AudioWorker::operator=(AudioWorker&&) noexcept = default;
AudioWorker::~AudioWorker() = default;

// The worker and environment are taken by value and live in the coroutine's frame. The runtime is
// only referenced and must outlive the session, which audio_worker_thread_main() ensures by
// blocking on it.
boost::asio::awaitable<std::optional<runtime::JoinHandle<void>>> run_async(
    AudioWorker worker, runtime::Runtime& runtime, WorkerEnvironment environment) {
  Session session(std::move(worker), runtime, std::move(environment));
  auto body = session.run();
  co_return co_await std::move(body);
}

// The thread's whole life: make the runtime, block until the session has ended, then shut the
// runtime down or pass it on with an unfinished processor. A runtime or drain thread that cannot
// be created leaves as a runtime_error.
void audio_worker_thread_main(AudioWorker worker, const WorkerEnvironment& environment) {
  log::debug(kTarget, "Audio worker started");
  std::unique_ptr<runtime::Runtime> rt;
  try {
    // One io thread: the session's tasks hand over to each other every chunk (the poller to the
    // processor, the processor to the speech stream), and with two each handover woke the other.
    rt = environment.make_runtime ? environment.make_runtime()
                                  : std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{
                                        .name = "audio-worker", .threads = 1});
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format(
        "Failed to create async runtime for audio worker (thread limit or OOM): {}", e.what()));
  }
  // Resolved here rather than left to Session, because the drain thread needs the same clock after
  // the session is gone.
  auto clock = environment.clock ? environment.clock : std::make_shared<runtime::SystemClock>();
  WorkerEnvironment session_environment = environment;
  session_environment.clock = clock;
  auto ended = rt->block_on(run_async(std::move(worker), *rt, std::move(session_environment)));
  // A handle means that the processor is still running. The runtime must travel with it, since the
  // task runs on it; this thread can then end without waiting for the drain.
  if (ended.ok() && ended.value()) {
    try {
      std::thread(drain_processor_then_shutdown, std::move(rt), std::move(*ended.value()), clock)
          .detach();
    } catch (const std::system_error& e) {
      throw std::runtime_error(fmt::format("failed to spawn thread: {}", e.what()));
    }
    return;
  }
  // Reached after a clean end and also when block_on itself failed, as neither leaves a handle to
  // drain.
  rt->shutdown(kRuntimeGrace);
}

ThreadAudioWorkerSpawner::ThreadAudioWorkerSpawner(WorkerEnvironment environment) {
  environment = with_defaults(std::move(environment));
  // A factory supplied by the environment wins, and the platform's one is made only if there is a
  // host to build it from.
  if (!environment.mute_endpoint_factory && environment.host)
    environment.mute_endpoint_factory = os_mute::platform_mute_endpoint_factory(environment.host);
  // Shared and const, so each worker thread holds its own reference and does not depend on the
  // spawner staying alive.
  environment_ = std::make_shared<const WorkerEnvironment>(std::move(environment));
}

WorkerJoinHandle ThreadAudioWorkerSpawner::spawn(AudioWorker worker) {
  worker.mic_opener =
      environment_->make_opener
          ? environment_->make_opener()
          : std::make_shared<microphone::DeviceMicrophoneOpener>(environment_->host);
  worker.mute_endpoint_factory = environment_->mute_endpoint_factory;
  // AudioWorker can be moved but not copied, so the closure holds it through a shared pointer and
  // remains copyable itself. The thread moves the worker out once, leaving an emptied record
  // behind.
  auto record = std::make_shared<AudioWorker>(std::move(worker));
  try {
    return WorkerJoinHandle::spawn([record, environment = environment_] {
      audio_worker_thread_main(std::move(*record), *environment);
    });
  } catch (const std::system_error& e) {
    // The error code is kept for the caller; only the text is replaced.
    throw std::system_error(e.code(), "failed to spawn thread");
  }
}

}  // namespace desktop::audio::manager
