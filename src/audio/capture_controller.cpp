/*
 * Starts, switches, pauses and ends audio capture by driving a worker thread, a transcript
 * repository, keep-awake, device monitoring and the pelda display. Starts, stops and the teardown
 * after a worker that ended alone all queue on one asynchronous mutex, serial_, and keep it across
 * their awaits, so their steps do not interleave. The shared capture state has its own short lock,
 * released before anything is awaited; its owner_call names the start that last marked it running.
 * Ending a capture goes in a fixed order: mark it not running, publish StopCapture, join the
 * worker, then give the repository a bounded final save. Workers and repositories are taken out of
 * shared slots, so whoever takes one is the one to finish it.
 */
#include "audio/capture_controller.h"

#include <exception>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "audio/device_utils.h"
#include "audio/manager/worker.h"
#include "audio/overlay_messages.h"
#include "keepawake_utils/keepawake_utils.h"
#include "runtime/async_mutex.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/recv_for.h"
#include "runtime/runtime.h"
#include "runtime/siphash.h"
#include "runtime/utf8.h"
#include "services/device_manager/device_manager.h"
#include "services/event_bus/event_bus.h"
#include "services/pelda_ipc/pelda_sink.h"
#include "services/transcript_repo/transcript_repository.h"
#include "records/transcript_segment.h"

using desktop::records::CaptureSnapshot;
using desktop::records::CaptureState;
using desktop::records::CaptureStateSnapshot;

namespace desktop::audio {

namespace asio = boost::asio;
namespace bus = services::event_bus;
namespace pelda = services::pelda_ipc;
namespace repo = services::transcript_repo;

namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::capture_controller";

// Text for log lines: a value shows quoted, as Some("abc"), and a missing one as None, so an empty
// string and no string can be told apart.
std::string debug_opt(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}
// The same form for flags: Some(true), Some(false) or None.
std::string debug_opt(const std::optional<bool>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Empty once white space is trimmed from both ends.
bool is_blank(std::string_view text) {
  return runtime::utf8::trim_white_space(text).empty();
}

// The worker's own write when its capture failed to start, applied here for a worker that ended
// without making it.
void mark_worker_gone(CaptureState::Fields& fields) {
  // The caller must hold the capture-state lock. owner_call is left as it is, so later checks can
  // still tell which start this record belongs to.
  fields.is_running = false;
  fields.meeting_id.reset();
  fields.mode.reset();
  fields.last_stopped_at = std::chrono::steady_clock::now();
  fields.is_transcriber = false;
  fields.os_muted = false;
  fields.silence_grace_secs = 0.0;
  ++fields.mute_generation;
}

}  // namespace

// Shared by starts and stops, so each call has its own number in the log. A start's number is also
// stored as owner_call, which is why numbers must not repeat within a run.
std::atomic<std::uint64_t> CALL_COUNTER{0};

// fetch_add returns the value before the addition, hence the + 1: the first call gets 1, the
// second 2, even when they come from different threads.
std::uint64_t next_call_number() {
  return CALL_COUNTER.fetch_add(1) + 1;
}

// Demotes this client to backup only if a capture is running for that very meeting and currently
// holds the transcriber role. A repeated notice, or one for a meeting already left, changes
// nothing, publishes nothing and returns false.
bool handle_capture_primary_lost(CaptureState& capture_state, bus::EventBus& event_bus,
                                 std::string_view meeting_id) {
  auto fields = capture_state.lock();
  if (!fields->is_running || !fields->meeting_id || *fields->meeting_id != meeting_id ||
      !fields->is_transcriber)
    return false;
  // Cleared before the events go out, so the record already agrees with what they announce, and a
  // second notice fails the check above.
  fields->is_transcriber = false;
  log::warn(kTarget,
            "🎯 Server reported capture_primary=false for meeting {}: now backup transcriber",
            meeting_id);
  // Published before the lock is let go, so no other role change can slip in between.
  event_bus.publish(records::TranscriberRoleChanged{false});
  event_bus.publish(records::CapturePrimaryLost{std::string(meeting_id)});
  return true;
}

// Hashes the object's address into 16 hex digits, so log lines about one repository can be
// matched. The tag identifies an instance only while it lives, since a later repository may be
// given the same address.
std::string repository_instance_tag(const std::shared_ptr<repo::TranscriptRepository>& repository) {
  std::uint64_t address = reinterpret_cast<std::uintptr_t>(repository.get());
  return fmt::format("{:016x}", runtime::siphash13(address));
}

// The controller has to be owned by a shared_ptr, because spawn_worker calls weak_from_this for
// the worker's exit callback; creating it here guarantees that.
std::shared_ptr<CaptureController> CaptureController::create(Services services,
                                                             asio::any_io_executor runtime,
                                                             asio::any_io_executor blocking,
                                                             Options options) {
  // The clock drives the transition pause and the bound on final saves, so passing another one
  // controls both waits. The last_stopped_at stamps do not use it; they read steady_clock
  // directly.
  if (!options.clock) options.clock = std::make_shared<runtime::SystemClock>();
  return std::shared_ptr<CaptureController>(new CaptureController(
      std::move(services), std::move(runtime), std::move(blocking), std::move(options)));
}

CaptureController::CaptureController(Services services, asio::any_io_executor runtime,
                                     asio::any_io_executor blocking, Options options)
    : services_(std::move(services)),
      runtime_(std::move(runtime)),
      blocking_(std::move(blocking)),
      options_(std::move(options)),
      serial_(std::make_unique<runtime::AsyncMutex>()) {}

CaptureController::~CaptureController() = default;

CaptureStateSnapshot CaptureController::get_capture_state() const {
  return services_.capture_state->state_snapshot();
}

// Checks that need no shared state come first, then the serial lock, the duplicate check, the
// token provider, the switch from another meeting, the marking, the worker and finally the
// repository and display. Once the worker runs, later failures (repository start, display
// messages) are only logged and the start still succeeds.
asio::awaitable<Status> CaptureController::start_mixed_capture(
    std::optional<std::string> meeting_id, std::optional<std::string> mode,
    std::optional<bool> skip_intro_panel, TokenProviderFactory token_provider_factory) {
  const auto call = next_call_number();
  log::info(kTarget, "🎯 start_mixed_capture call #{}: meeting_id={}, mode={}, skip_intro_panel={}",
            call, debug_opt(meeting_id), debug_opt(mode), debug_opt(skip_intro_panel));
  // A missing mode counts as notes, so a call without mode and without meeting id is rejected just
  // below.
  const std::string effective_mode = mode.value_or("notes");
  const bool notes = effective_mode == "notes";

  // Only notes capture needs a meeting id, since its repository is created for that id. An id of
  // nothing but white space, such as "  ", is refused like a missing one.
  if (notes && (!meeting_id || is_blank(*meeting_id))) {
    log::warn(kTarget,
              "🚫 start_mixed_capture call #{} rejected: notes capture requires a meeting id", call);
    co_return Err(std::string("notes capture requires a meeting id"));
  }

  // Test mode only asks for permissions. It returns before the serial lock is taken, so it neither
  // waits for a running start or stop nor touches the capture state. Without an ensure_permissions
  // function it reports success at once.
  if (effective_mode == "test") {
    log::info(kTarget, "🧪 Test mode: Requesting audio permissions via ensure_permissions");
    if (!services_.ensure_permissions) co_return Status{};
    auto verdict = services_.ensure_permissions();
    if (!verdict) {
      log::error(kTarget, "❌ Failed to ensure permissions in test mode: {}", verdict.error());
      co_return Err("failed to ensure permissions: " + verdict.error());
    }
    log::info(kTarget, "✅ Test mode completed with status: {}", *verdict);
    co_return Status{};
  }

  // The lock is kept until this coroutine returns, across every await below. A worker that ends
  // early therefore has its teardown wait until the start is complete.
  auto locking = serial_->lock();
  auto held = co_await std::move(locking);

  bool running;
  std::optional<std::string> current_meeting;
  {
    // Copied inside a scope of its own, so the state lock is gone before the awaits that follow.
    auto fields = services_.capture_state->lock();
    running = fields->is_running;
    current_meeting = fields->meeting_id;
  }
  // With meeting "a" running, a request for "a" is a duplicate and one for "b" is a transition.
  // Two missing ids compare equal, so repeating a start without a meeting id is also a duplicate.
  // The mode plays no part in this comparison.
  const bool needs_transition = running && current_meeting != meeting_id;
  log::debug(kTarget,
             "🔍 call #{} CURRENT STATE: is_running={}, current_meeting={}, needs_transition={}",
             call, running, debug_opt(current_meeting), needs_transition);
  if (running && !needs_transition) {
    log::warn(kTarget,
              "Mixed capture already running for the same meeting, ignoring duplicate request");
    co_return Status{};
  }

  // Obtained before the switch and before anything is marked: if it fails, a capture already
  // running for another meeting goes on undisturbed.
  auto token_provider = token_provider_factory();
  if (!token_provider) co_return Err(std::move(token_provider).error());

  if (needs_transition) co_await switch_meetings(call, current_meeting, meeting_id);

  {
    // Marked before the worker is created, so the capture state already describes this session
    // when the worker gets it. Storing the call number as owner_call lets later cleanup recognise
    // whether the record is still this start's.
    auto fields = services_.capture_state->lock();
    fields->is_running = true;
    fields->owner_call = call;
    fields->meeting_id = meeting_id;
    fields->mode = effective_mode;
    fields->last_stopped_at.reset();
    // Each capture begins as backup; set_transcriber_role can grant the role once the capture is
    // running.
    fields->is_transcriber = false;
  }
  log::debug(kTarget, "🔒 Set capture state to running to prevent concurrent calls");

  log::info(kTarget, "🎥 Starting mixed capture with keep-awake enabled");
  if (auto awake = keepawake_utils::update_keepawake(*services_.keepawake, true, true, true,
                                                     "start capture");
      !awake)
    log::warn(kTarget, "Failed to enable keep-awake: {}", awake.error());

  // Detached, so the start does not wait for monitoring. The lambda captures the device manager
  // itself, not the controller, and so does not depend on the controller's lifetime.
  asio::co_spawn(
      runtime_,
      [device_manager = services_.device_manager]() -> asio::awaitable<void> {
        co_await device_manager->start_monitoring();
      },
      asio::detached);
  log::info(kTarget, "🎤 DeviceManager monitoring started for capture session");

  // For the log only: when the device list cannot be read, the default device is still logged with
  // an empty list.
  if (auto default_device = services_.device_manager->default_input_device()) {
    auto devices = services_.device_manager->list_input_devices();
    log_input_devices(*default_device, devices ? *devices : std::vector<records::DeviceInfo>{});
  }

  if (auto spawned = spawn_worker(effective_mode, std::move(token_provider).value()); !spawned) {
    // Nothing runs the capture: undo the marking and what was switched on for it.
    {
      // Undone only while the record still belongs to this call and is marked running, so neither
      // another start's state nor an earlier reset is overwritten.
      auto fields = services_.capture_state->lock();
      if (fields->owner_call == call && fields->is_running) mark_worker_gone(*fields);
    }
    release_session();
    co_return spawned;
  }
  log::debug(kTarget, "start_mixed_capture called with meeting_id: {}", debug_opt(meeting_id));

  // Dereferencing the id is allowed here because notes mode without one was rejected at the top.
  if (notes) co_await install_repository(call, *meeting_id);

  std::optional<std::string> device_name;
  if (auto device = services_.device_manager->default_input_device())
    device_name = device->device_name;
  // Sent only after the worker has been spawned and the repository step is over, so listeners do
  // not hear of a capture whose thread could not be created. The device name stays empty when
  // there is no default input.
  services_.event_bus->publish(
      records::CaptureStatusChanged{true, meeting_id, effective_mode, device_name});
  log::debug(kTarget,
             "📡 Published CaptureStatusChanged event to EventBus (capture started, device: {})",
             debug_opt(device_name));

  if (!notes) {
    log::debug(kTarget, "Skipping pelda update for non-notes mode: {}", effective_mode);
    co_return Status{};
  }
  co_await show_capture_start(skip_intro_panel.value_or(false), meeting_id);
  co_return Status{};
}

// Runs under the serial lock its caller already holds and must not take it again. It ends the old
// worker and repository but leaves keep-awake and monitoring alone, because the start that called
// it switches them on again for the new meeting.
asio::awaitable<void> CaptureController::switch_meetings(
    std::uint64_t call, const std::optional<std::string>& current,
    const std::optional<std::string>& requested) {
  log::info(kTarget,
            "Mixed capture running for different meeting (current: {}, new: {}), transitioning...",
            debug_opt(current), debug_opt(requested));
  // The lock lives only to the end of this statement, so it is not held while StopCapture is
  // published. Clearing the flag first means a worker that misses the event can still see that it
  // should end.
  services_.capture_state->lock()->is_running = false;
  services_.event_bus->publish(records::StopCapture{});
  log::info(kTarget, "📡 Published StopCapture event for transition");

  if (auto handle = services_.worker_handle->take())
    co_await join_worker(std::move(*handle), " during transition");

  if (auto old = services_.repository_slot->take()) {
    log::info(kTarget, "💾 call #{}: took transcript repository {} for transition teardown", call,
              repository_instance_tag(old));
    log::info(kTarget, "Stopping existing transcript repository");
    co_await stop_repository(std::move(old), "Failed to stop existing transcript repository: ");
  } else {
    log::info(kTarget, "💾 call #{}: no transcript repository to tear down for transition", call);
  }

  // Waits options_.transition_pause between the old capture's end and the new one's marking, still
  // under the serial lock, so no other start can slip into the gap.
  auto pause = options_.clock->sleep(options_.transition_pause);
  co_await std::move(pause);
  log::info(kTarget, "Successfully stopped previous recording, starting new one");
}

// Builds the worker, starts its thread and stores the handle. The caller holds the serial lock, so
// the exit teardown cannot look for the handle before it has been stored, even if the worker ends
// immediately.
Status CaptureController::spawn_worker(
    std::string mode, std::shared_ptr<services::api_client::TokenProvider> token_provider) {
  // Only chat mode is microphone-only; notes and other modes are not. Worked out before mode is
  // moved into the worker.
  const bool mic_only = mode == "chat";
  log::info(kTarget, "🚀 Spawning audio worker thread (mode: {}, mic_only: {})", mode, mic_only);
  manager::AudioWorker worker(services_.event_bus, services_.capture_state,
                              std::move(token_provider), services_.pelda_sink,
                              services_.transcription_client, std::move(mode), mic_only);
  // Read before the worker is moved into the spawner, as the exit callback needs it afterwards.
  const auto owner_call = worker.owner_call();
  manager::WorkerJoinHandle handle;
  try {
    handle = services_.worker_spawner->spawn(std::move(worker));
  } catch (const std::exception& e) {
    // The exception's text goes to the log alone; the caller gets a fixed message and undoes the
    // marking.
    log::error(kTarget, "❌ failed to spawn thread: {}", e.what());
    return Err(std::string("failed to spawn thread"));
  }
  // A worker that ends by itself leaves keep-awake, monitoring and its repository behind; the
  // teardown picks them up unless a stop or a switch has already taken the worker.
  handle.on_exit([weak = weak_from_this(), runtime = runtime_, id = handle.id(), owner_call] {
    // Only queues the teardown on the runtime, as that work waits for the serial lock and joins
    // this same worker. The weak pointer keeps a finished worker from prolonging the controller's
    // life, and the thread id lets the teardown ignore a handle that belongs to a newer worker.
    asio::co_spawn(
        runtime,
        [weak, id, owner_call]() -> asio::awaitable<void> {
          if (auto self = weak.lock()) co_await self->teardown_after_worker_ended(id, owner_call);
        },
        asio::detached);
  });
  // A handle nobody joined is dropped here, which detaches its thread.
  services_.worker_handle->replace(std::move(handle));
  log::info(kTarget, "✅ Audio worker thread spawned and handle stored");
  return {};
}

// Empties the slot before creating the new repository, so a leftover from an earlier capture gets
// its final save first and two repositories are not run side by side.
asio::awaitable<void> CaptureController::install_repository(std::uint64_t call,
                                                            const std::string& meeting_id) {
  log::info(kTarget, "Initializing transcript repository for meeting: {}", meeting_id);
  if (auto leftover = services_.repository_slot->take()) {
    log::info(kTarget, "💾 call #{}: took leftover transcript repository {} before install", call,
              repository_instance_tag(leftover));
    log::info(kTarget, "Stopping existing transcript repository");
    co_await stop_repository(std::move(leftover),
                             "Failed to stop existing transcript repository: ");
  }

  auto repository =
      services_.repository_factory->create(repo::RepositoryConfig{meeting_id, 5, 45, 43200, 300});
  // A failed start is logged but the repository is installed all the same, so a later stop still
  // takes it from the slot and stops it.
  if (auto started = co_await repository->start())
    log::info(kTarget, "✅ Transcript repository started successfully");
  else
    log::error(kTarget, "Failed to start transcript repository: {}", debug_text(started.error()));

  log::info(kTarget, "💾 call #{}: installing transcript repository {}", call,
            repository_instance_tag(repository));
  if (auto displaced = services_.repository_slot->replace(repository)) {
    // Starts run one at a time, so this takes a slot filled behind the controller's back; the
    // displaced repository still gets its final save.
    log::warn(kTarget, "💾 call #{}: install DISPLACED a live repository {}", call,
              repository_instance_tag(displaced));
    co_await stop_repository(std::move(displaced),
                             "Failed to stop displaced transcript repository: ");
  }
}

// Mute can change while a message is being sent, so it is read afresh before each step. Unmuted
// throughout sends just the start state; muted from the beginning sends just the warning; muted
// during the first send gives the start state and then the warning.
asio::awaitable<void> CaptureController::show_capture_start(
    bool skip_intro_panel, const std::optional<std::string>& meeting_id) {
  auto& sink = *services_.pelda_sink;
  // Locks for this one read, so the state lock is never held across a send.
  auto os_muted = [this] { return services_.capture_state->lock()->os_muted; };

  if (!os_muted()) {
    auto message = build_capture_start_pelda_message(skip_intro_panel, meeting_id);
    if (auto sent = co_await sink.send_state(message.state, std::move(message.payload)); !sent)
      log::error(kTarget, "[PeldaIPC] Failed to send capture start state: {}", sent.error());
  }
  if (!os_muted()) co_return;

  auto warning = build_muted_pelda_message(meeting_id);
  if (auto sent = co_await sink.send_state(warning.state, std::move(warning.payload)); !sent)
    log::error(kTarget, "[PeldaIPC] Failed to send OS-mute state at capture start: {}",
               sent.error());

  CaptureSnapshot snapshot;
  {
    // The mute check and the snapshot share one lock, so the state restored below matches the
    // moment the capture was seen unmuted. If it is still muted, the warning stays.
    auto fields = services_.capture_state->lock();
    if (fields->os_muted) co_return;
    snapshot = CaptureSnapshot::of(fields->is_running, fields->meeting_id, fields->mode);
  }
  // Unmuted while the warning was on its way: take it down, unless something replaced it.
  auto restore = pelda::pelda_state_from_capture(snapshot);
  // Conditional on the warning still being displayed, so a newer state that arrived in the
  // meantime is not overwritten.
  if (auto sent = co_await sink.send_state_if_current(pelda::PeldaState::PanelCaptureWarning,
                                                      restore.state, std::move(restore.payload));
      !sent)
    log::error(kTarget, "[PeldaIPC] Failed to restore the pelda after unmute: {}", sent.error());
}

// Runs the whole sequence even when nothing was running, which clears away whatever a worker that
// ended alone has left. Join, save and display failures are logged, and the call still reports
// success. A missing is_pause counts as a full stop.
asio::awaitable<Status> CaptureController::stop_mixed_capture(std::optional<bool> is_pause) {
  const auto call = next_call_number();
  const bool pause = is_pause.value_or(false);

  auto locking = serial_->lock();
  auto held = co_await std::move(locking);

  std::optional<std::string> meeting_id;
  std::optional<std::string> mode;
  bool observed_running;
  {
    auto fields = services_.capture_state->lock();
    // Copied before the record is cleared, because the log line and show_stopped need the values
    // from before the stop.
    meeting_id = fields->meeting_id;
    mode = fields->mode;
    observed_running = fields->is_running;
    // Not running before StopCapture goes out: a worker that lost the event still sees it.
    fields->is_running = false;
    fields->is_transcriber = false;
    fields->os_muted = false;
    fields->last_stopped_at = std::chrono::steady_clock::now();
    ++fields->mute_generation;
    // A pause keeps the meeting id, which the paused display reads later, and the silence grace; a
    // full stop drops both.
    if (!pause) {
      fields->meeting_id.reset();
      fields->silence_grace_secs = 0.0;
    }
  }
  log::info(
      kTarget,
      "🛑 stop_mixed_capture call #{}: is_pause={}, observed running={}, meeting={}, mode={}",
      call, debug_opt(is_pause), observed_running, debug_opt(meeting_id), debug_opt(mode));

  services_.event_bus->publish(records::CaptureStatusChanged{false, {}, {}, {}});
  log::debug(kTarget, "📡 Published CaptureStatusChanged event to EventBus (capture stopped)");

  const auto previous = services_.mic_state->take();
  // Announced only when the microphone was streaming; for other previous states there is no change
  // to Off worth an event.
  if (previous == records::MicrophoneState::StreamingAudio) {
    log::info(kTarget, "Microphone state changed: {} -> Off (triggered by stop_capture)",
              records::name_of(previous));
    services_.event_bus->publish(records::MicrophoneStateChanged{
        records::MicrophoneState::Off, records::MicrophoneState::StreamingAudio, "No Active Device",
        "Unknown"});
    log::debug(kTarget, "📡 Published MicrophoneStateChanged event to EventBus (mic stopped)");
  }

  services_.event_bus->publish(records::StopCapture{});
  log::info(kTarget, "📡 Published StopCapture event to event bus");

  // A missing handle is not an error: the exit teardown may have taken it already. The repository
  // and session are released either way.
  if (auto handle = services_.worker_handle->take())
    co_await join_worker(std::move(*handle), "");
  else
    log::warn(kTarget, "⚠️ No worker handle found (worker may have already stopped)");

  if (auto repository = services_.repository_slot->take()) {
    log::info(kTarget, "💾 call #{}: took transcript repository {} for teardown", call,
              repository_instance_tag(repository));
    log::info(kTarget, "Stopping transcript repository and performing final save");
    co_await stop_repository(std::move(repository), "Failed to stop transcript repository: ");
  } else {
    log::info(kTarget, "💾 call #{}: no transcript repository to tear down", call);
  }

  release_session();
  co_await show_stopped(pause, mode);
  co_return Status{};
}

// Only notes captures have a pelda state to change. The mode is the copy made when the stop began,
// and a missing one counts as not notes.
asio::awaitable<void> CaptureController::show_stopped(bool is_pause,
                                                      const std::optional<std::string>& mode) {
  if (mode != "notes") {
    log::debug(kTarget, "Skipping pelda update for non-notes mode on stop: {}", debug_opt(mode));
    co_return;
  }
  auto& sink = *services_.pelda_sink;
  if (is_pause) {
    // Read now, after the join and the final save, not when the call began.
    auto meeting_id = services_.capture_state->lock()->meeting_id;
    log::info(kTarget, "[PeldaIPC] Sending paused state to pelda");
    auto paused = build_paused_pelda_message(meeting_id);
    if (auto sent = co_await sink.send_state(paused.state, std::move(paused.payload)); !sent)
      log::error(kTarget, "[PeldaIPC] Failed to send paused state: {}", sent.error());
  } else {
    log::info(kTarget, "[PeldaIPC] Sending idle state to pelda (meeting ended)");
    if (auto sent = co_await sink.send_state(pelda::PeldaState::CrescentIdle, {}); !sent)
      log::error(kTarget, "[PeldaIPC] Failed to send idle state: {}", sent.error());
  }
}

namespace {
// A plain function, not a capturing lambda inside the co_await: g++ 12 destroys such a lambda's
// captures twice.
asio::awaitable<Status> join_on(std::shared_ptr<manager::WorkerJoinHandle> owned) {
  // Blocks its thread until the worker ends, so it must run on the blocking executor, as
  // join_worker arranges. The shared pointer keeps the handle alive in this coroutine's frame.
  co_return owned->join();
}
}  // namespace

// Reports only to the log, so callers carry on with their cleanup whatever happened. An empty
// result means the join itself threw, an error means the worker failed, and anything else is a
// normal end.
asio::awaitable<void> CaptureController::join_worker(manager::WorkerJoinHandle handle,
                                                     std::string_view during) {
  log::info(kTarget, "⏳ Waiting for worker thread to finish...");
  std::optional<Status> joined;
  std::string failure;
  auto owned = std::make_shared<manager::WorkerJoinHandle>(std::move(handle));
  try {
    auto task = join_on(owned);
    // The join occupies a thread of blocking_ while this coroutine is merely suspended, leaving
    // the runtime free for other work. An exception from the join is rethrown here and kept as
    // text.
    joined = co_await asio::co_spawn(blocking_, std::move(task), asio::use_awaitable);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!joined)
    log::error(kTarget, "❌ Failed to join worker thread{}: {}", during, failure);
  else if (!joined->ok())
    log::error(kTarget, "❌ Worker thread panicked{}: {:?}", during, joined->error());
  else
    log::info(kTarget, "✅ Worker thread finished successfully");
}

namespace {
// The outcome of a final save, kept by whichever of the save and its waiter ends second.
struct FinalSave {
  // Guards abandoned and result. The tag and prefix are written before the save is launched and
  // only read afterwards, so they need no lock.
  std::mutex mutex;
  // Set by the waiter when it finds no result; from then on the save must log its own outcome.
  bool abandoned = false;
  std::optional<repo::RepoResult<void>> result;
  std::string tag;
  // An owned copy, since the save may outlive the caller that supplied the text.
  std::string failure_prefix;
};

// A task of its own, so that giving up the wait never cancels the save; once the waiter has
// given up, the save reports its own end.
asio::awaitable<void> run_final_save(std::shared_ptr<repo::TranscriptRepository> repository,
                                     std::shared_ptr<FinalSave> save) {
  // Stays empty if stop() throws, and is then turned into an Internal error, so the waiter or the
  // log still gets an outcome.
  std::optional<repo::RepoResult<void>> result;
  try {
    auto stopping = repository->stop();
    result = co_await std::move(stopping);
  } catch (...) {
  }
  if (!result)
    result.emplace(Err(repo::TranscriptRepositoryError{
        repo::TranscriptRepositoryError::Kind::Internal, "stop failed"}));
  std::unique_lock lock(save->mutex);
  // Checked and filled under one lock: either the waiter will find the result, or it has already
  // given up and the lines below report it. The outcome is therefore neither lost nor logged
  // twice.
  if (!save->abandoned) {
    save->result = std::move(result);
    co_return;
  }
  lock.unlock();
  if (*result)
    log::info(kTarget, "💾 Final save of transcript repository {} finished in the background",
              save->tag);
  else
    log::error(kTarget, "{}{}", save->failure_prefix, debug_text(result->error()));
}
}  // namespace

// Waits at most final_save_bound for the repository's stop. A save that needs longer continues as
// its own task, so a slow one delays a stop or a meeting switch by no more than about that bound.
asio::awaitable<void> CaptureController::stop_repository(
    std::shared_ptr<repo::TranscriptRepository> repository, std::string_view failure_prefix) {
  auto save = std::make_shared<FinalSave>();
  // Taken before the repository is moved into the task, after which this pointer is empty.
  save->tag = repository_instance_tag(repository);
  save->failure_prefix = failure_prefix;

  auto task = run_final_save(std::move(repository), save);
  auto handle = runtime::Runtime::spawn_on(runtime_, std::move(task));
  auto joined = handle.join_for(*options_.clock, options_.final_save_bound);
  (void)co_await std::move(joined);

  std::optional<repo::RepoResult<void>> result;
  {
    // The stored result decides, not how the wait ended: a save that finishes just after the time
    // limit but before this lock still counts as finished.
    std::lock_guard lock(save->mutex);
    result = std::exchange(save->result, std::nullopt);
    if (!result) save->abandoned = true;
  }
  if (!result) {
    log::warn(kTarget,
              "⏳ Final save of transcript repository {} still running after {} ms; letting it "
              "finish in the background",
              save->tag, options_.final_save_bound.count());
  } else if (!*result) {
    log::error(kTarget, "{}{}", failure_prefix, debug_text(result->error()));
  }
}

// Counterpart of the keep-awake and monitoring steps in start_mixed_capture, used after a stop, a
// failed spawn and a worker's own end. A keep-awake failure is only logged, so monitoring is
// stopped regardless.
void CaptureController::release_session() {
  log::info(kTarget, "🛑 Stopping mixed capture and disabling keep-awake");
  if (auto awake = keepawake_utils::update_keepawake(*services_.keepawake, false, false, false,
                                                     "stop capture");
      !awake)
    log::warn(kTarget, "Failed to disable keep-awake: {}", awake.error());
  services_.device_manager->stop_monitoring();
  log::info(kTarget, "🎤 DeviceManager monitoring stopped");
}

// The thread id selects the handle to take, while owner_call tells whether the capture state is
// still that worker's. Both are needed because a new start may have replaced either by the time
// the serial lock is obtained.
asio::awaitable<void> CaptureController::teardown_after_worker_ended(std::uint64_t thread_id,
                                                                     std::uint64_t owner_call) {
  auto locking = serial_->lock();
  auto held = co_await std::move(locking);

  // A stop or a switch of meetings that ran meanwhile has taken the worker and done all this.
  auto handle = services_.worker_handle->take_if(thread_id);
  if (!handle) co_return;
  log::info(kTarget, "🛑 call #{}: audio worker ended on its own; tearing its capture down",
            owner_call);
  co_await join_worker(std::move(*handle), "");
  {
    // A worker that died without its own reset must not leave the capture marked running.
    auto fields = services_.capture_state->lock();
    // Three cases: same owner and still running, the worker left no reset and it is made here;
    // same owner but not running, the reset has been done; another owner, the record belongs to a
    // later start and is left alone.
    if (fields->owner_call == owner_call && fields->is_running)
      mark_worker_gone(*fields);
    else if (fields->owner_call != owner_call)
      log::info(kTarget, "Ignoring stale capture startup failure");
  }
  if (auto repository = services_.repository_slot->take()) {
    log::info(kTarget, "💾 call #{}: took transcript repository {} for teardown", owner_call,
              repository_instance_tag(repository));
    log::info(kTarget, "Stopping transcript repository and performing final save");
    co_await stop_repository(std::move(repository), "Failed to stop transcript repository: ");
  }
  release_session();
}

// Needs a running capture and holds the state lock to the end, so the capture cannot be marked
// stopped between the check and the change. Setting the role it already has succeeds without an
// event.
Status CaptureController::set_transcriber_role(bool is_transcriber) {
  log::info(kTarget, "🎯 set_transcriber_role called: is_transcriber={}", is_transcriber);
  auto fields = services_.capture_state->lock();
  if (!fields->is_running) {
    log::warn(kTarget, "⚠️ Cannot set transcriber role: capture is not running");
    return Err(std::string("Capture is not running"));
  }
  if (fields->is_transcriber == is_transcriber) {
    log::debug(kTarget, "Transcriber role unchanged (already {})",
               is_transcriber ? "transcriber" : "backup");
    return {};
  }
  fields->is_transcriber = is_transcriber;
  log::info(kTarget, "✅ Transcriber role updated: {}",
            is_transcriber ? "now transcribing" : "now backup transcriber");
  // Published before the lock is let go, so the bus carries role changes in the order the
  // record took them.
  services_.event_bus->publish(records::TranscriberRoleChanged{is_transcriber});
  log::debug(kTarget, "📡 Published TranscriberRoleChanged event (is_transcriber={})",
             is_transcriber);
  return {};
}

// Does not wait for the serial lock, so segments can be read during a long start or stop. Having
// no repository yields an empty list, not an error; a failed read does return one.
asio::awaitable<Result<std::vector<records::TranscriptSegment>>>
CaptureController::get_transcript_segments(std::size_t count) {
  auto repository = services_.repository_slot->get();
  if (!repository) {
    log::debug(kTarget, "No active transcript repository, returning empty segments");
    co_return std::vector<records::TranscriptSegment>{};
  }
  auto segments = co_await repository->get_recent_segments(count);
  if (!segments)
    co_return Err("Failed to get transcript segments: " + debug_text(segments.error()));
  co_return std::move(segments).value();
}

}  // namespace desktop::audio
