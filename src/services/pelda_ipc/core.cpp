/*
 * Runs one loop that connects to the companion's pipe, greets it, sends the state derived from the
 * capture and then polls a shared flag until the link drops. Outgoing lines go through write_line,
 * which holds the writer lock during the write, so lines do not interleave and the last sent state
 * matches what was written. Incoming lines are handled by a separate reader task for each
 * connection, which clears the same flag when reading ends, and so makes the loop reconnect.
 * Shutdown raises its flag first, then sends the terminate line while the process is being
 * stopped, and disconnects last because the line still needs the writer.
 */
#include "services/pelda_ipc/core.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "records/capture_state.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/recv_for.h"
#include "runtime/runtime.h"
#include "runtime/utf8.h"

namespace desktop::services::pelda_ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "desktop_lib::services::pelda_ipc::core";

// Shared by every core in the process, so two navigations in the same millisecond still get
// different ids.
std::atomic<std::uint64_t> nav_intent_counter{0};

std::string duration_text(std::chrono::seconds d) {
  return fmt::format("{}s", d.count());
}

}  // namespace

Result<std::shared_ptr<platform::PipeStream>> PeldaTransport::connect() {
  auto stream = connector_->connect(name_);
  if (!stream) return Err(fmt::format("Failed to connect to pelda pipe: {}", stream.error()));
  return stream;
}

PeldaIpcCore::PeldaIpcCore(std::shared_ptr<PeldaTransport> transport,
                           std::shared_ptr<PeldaShell> shell, std::shared_ptr<PeldaProcess> process,
                           std::shared_ptr<records::CaptureState> capture_state,
                           PeldaCoreOptions options)
    : transport_(std::move(transport)),
      shell_(std::move(shell)),
      process_(std::move(process)),
      capture_state_(std::move(capture_state)),
      options_(std::move(options)) {}

PeldaIpcCore::~PeldaIpcCore() = default;

// The core holds the runtime weakly, since tasks on the runtime hold the core and a strong pointer
// would close a cycle. The result can be null, so callers check it before use.
std::shared_ptr<runtime::Runtime> PeldaIpcCore::runtime() const {
  return options_.runtime.lock();
}

asio::awaitable<void> PeldaIpcCore::run() {
  // Keeps the core alive while the loop is suspended, even if its owner lets go of it.
  auto self = shared_from_this();
  auto flag = shutdown_tx_.subscribe();
  // A shutdown that came before the loop started ends it at once.
  if (flag.get()) co_return;
  auto loop = connection_loop();
  auto stopped = flag.changed();
  // Whichever side finishes first cancels the other, so a shutdown interrupts the loop at its
  // current wait instead of letting a two-second pause run out.
  co_await (std::move(loop) || std::move(stopped));
}

// Both counters start again only after a successful connection. Failures 5, 10 and so on up to 50
// each relaunch the companion, which uses up the ten relaunches; failure 55 and later ones only
// retry the pipe.
asio::awaitable<void> PeldaIpcCore::connection_loop() {
  std::uint32_t failures = 0;
  std::uint32_t relaunches = 0;
  for (;;) {
    // Every pass starts by clearing what the last one left, including a connection whose hello
    // failed after the writer was already set.
    co_await disconnect();
    auto attempt = connect_once();
    auto connected = co_await std::move(attempt);
    if (connected) {
      failures = 0;
      relaunches = 0;
      log::info(kTarget, "[PeldaIPC] Connected, monitoring connection...");
      co_await resync_from_capture_state();
      // The flag is cleared by the reader or by a failed write, and the loop notices at its next
      // poll, up to a second later.
      while (connected_->load()) {
        auto poll = options_.clock->sleep(CONNECTION_POLL_INTERVAL);
        co_await std::move(poll);
      }
      log::info(kTarget, "[PeldaIPC] Connection lost, will reconnect...");
    } else {
      ++failures;
      log::info(kTarget, "[PeldaIPC] Connection failed (attempt {}): {}, retrying in {}s...",
                failures, connected.error(),
                std::chrono::duration_cast<std::chrono::seconds>(RECONNECT_DELAY).count());
      if (failures % RELAUNCH_EVERY_FAILURES == 0 && relaunches < MAX_RELAUNCHES)
        relaunch(failures, relaunches);
    }
    // The pause follows a lost connection as well as a failed attempt, so a companion that accepts
    // and drops links at once does not cause a busy loop.
    auto pause = options_.clock->sleep(RECONNECT_DELAY);
    co_await std::move(pause);
  }
}

// Counts the attempt before launching, so a launch that fails also uses up one of the allowed
// relaunches.
void PeldaIpcCore::relaunch(std::uint32_t failures, std::uint32_t& relaunches) {
  ++relaunches;
  log::warn(kTarget,
            "[PeldaIPC] {} consecutive reconnect failures; relaunching pelda process (attempt "
            "{}/{})",
            failures, relaunches, MAX_RELAUNCHES);
  if (auto launched = process_->launch(); launched)
    log::info(kTarget, "[PeldaIPC] Relaunched pelda process");
  else
    log::error(kTarget, "[PeldaIPC] Failed to relaunch pelda process: {}", launched.error());
  if (relaunches == MAX_RELAUNCHES)
    log::warn(kTarget,
              "[PeldaIPC] Reached relaunch cap ({}); will keep retrying the connection but stop "
              "respawning until the pelda reappears",
              MAX_RELAUNCHES);
}

// Can be called with nothing connected: the writer is then already null and there is no stop
// sender to use. The two locks are taken one after the other, never together. The pipe itself is
// closed by the reader when it gets the signal, not here.
asio::awaitable<void> PeldaIpcCore::disconnect() {
  {
    auto locking = writer_lock_.lock();
    auto guard = co_await std::move(locking);
    writer_.reset();
  }
  {
    auto locking = reader_stop_lock_.lock();
    auto guard = co_await std::move(locking);
    // The exchange takes the sender out of the member, so a second disconnect cannot signal the
    // same reader again.
    if (auto tx = std::exchange(reader_stop_tx_, std::nullopt)) {
      // Capacity 1 and one signal per sender: there is always room.
      (void)tx->try_send(StopSignal{});
    }
  }
  connected_->store(false);
}

asio::awaitable<Status> PeldaIpcCore::connect_once() {
  auto opened = transport_->connect();
  if (!opened) co_return Err(opened.error());
  auto stream = std::move(opened).value();

  // Whoever serves the pipe gets meeting data and has its actions obeyed: only the companion we
  // launched may.
  auto peer = stream->peer_process_id();
  if (!peer) {
    stream->close();
    co_return Err(fmt::format("Failed to connect to pelda pipe: {}", peer.error()));
  }
  // With no running companion there is no id to compare, and the connection is refused just as for
  // a different id.
  auto child = process_->child_process_id();
  if (!child || *child != *peer) {
    stream->close();
    co_return Err(fmt::format(
        "Failed to connect to pelda pipe: peer pid {} is not the launched companion", *peer));
  }

  log::info(kTarget, "[PeldaIPC] Connected to pelda at {}", transport_->endpoint());
  // Set before the hello is written, because a failed write stores false and that value has to be
  // the one that remains.
  connected_->store(true);
  {
    auto locking = writer_lock_.lock();
    auto guard = co_await std::move(locking);
    writer_ = stream;
  }
  auto greeting = send_line(encode_pid_hello(options_.own_process_id));
  if (auto greeted = co_await std::move(greeting); !greeted) co_return greeted;

  // The reader starts only after the hello has gone out, so a failed greeting leaves no reader
  // task behind.
  auto [tx, rx] = runtime::channel<StopSignal>(1);
  {
    auto locking = reader_stop_lock_.lock();
    auto guard = co_await std::move(locking);
    reader_stop_tx_ = std::move(tx);
  }
  auto rt = runtime();
  if (!rt) co_return Err(std::string("runtime is gone"));
  // The task runs on its own and holds the core and the flag by shared pointers, so both outlive
  // it; it is ended through the stop channel.
  rt->spawn(serve_connection(std::move(stream), std::move(rx), connected_, shared_from_this()));
  co_return Status{};
}

// Brings a newly connected overlay up to date, as it may have just started or missed updates while
// the link was down. A failed write has already cleared the connected flag, so the loop needs no
// result from here.
asio::awaitable<void> PeldaIpcCore::resync_from_capture_state() {
  auto snapshot = capture_state_->snapshot();
  log::debug(kTarget, "[PeldaIPC] Resyncing pelda state from capture state: {}",
             records::debug_text(snapshot));
  auto message = pelda_state_from_capture(snapshot);
  auto sending = send_state(message.state, std::move(message.payload));
  if (auto sent = co_await std::move(sending); !sent)
    log::warn(kTarget, "[PeldaIPC] Failed to resync state on reconnect: {}", sent.error());
}

asio::awaitable<void> PeldaIpcCore::restore_capture_state() {
  auto snapshot = capture_state_->snapshot();
  log::info(kTarget, "[PeldaIPC] Dismiss: restoring pelda state {}", records::debug_text(snapshot));
  auto message = pelda_state_from_capture(snapshot);
  auto sending = send_state(message.state, std::move(message.payload));
  if (auto sent = co_await std::move(sending); !sent)
    log::error(kTarget, "[PeldaIPC] Failed to send dismiss state: {}", sent.error());
}

// Answers true when the line was written, false when `expected` no longer matched and nothing was
// written, and an error otherwise. The guard lives to the end, so the comparison, the write and
// the recording form one step that no other writer can enter.
asio::awaitable<Result<bool>> PeldaIpcCore::write_line(std::string line,
                                                       std::optional<PeldaState> expected,
                                                       std::optional<PeldaState> record) {
  auto locking = writer_lock_.lock();
  auto guard = co_await std::move(locking);
  if (!writer_) co_return Err(std::string("Not connected to pelda"));
  if (expected) {
    // Before the first recorded state the member is empty, which differs from any expected state,
    // so such a write is declined.
    std::lock_guard lock(last_sent_mutex_);
    if (last_sent_state_ != expected) co_return false;
  }
  auto rt = runtime();
  if (!rt) co_return Err(std::string("runtime is gone"));

  // The bound starts now that the lock is held.
  auto stream = writer_;
  // The write can block, so it runs on the pool. The job holds its own pointer to the stream,
  // which keeps the pipe object valid if the wait below gives up first.
  auto job = rt->spawn_blocking([stream, line = std::move(line)] { return stream->write(line); });
  auto joining = job.join_for(*options_.clock, WRITE_TIMEOUT);
  auto outcome = co_await std::move(joining);
  if (!outcome) {
    connected_->store(false);
    if (outcome.error().kind == runtime::JoinError::Kind::abandoned) {
      // Closing ends the stuck write; the next pass reconnects.
      stream->close();
      co_return Err(fmt::format("Timed out after {} writing to pelda {}",
                                duration_text(WRITE_TIMEOUT), transport_->kind()));
    }
    co_return Err(fmt::format("Failed to write to pelda {}: {}", transport_->kind(),
                              outcome.error().message));
  }
  // The outer result told whether the job finished; this inner one tells whether the pipe accepted
  // the line. Either failure clears the flag to trigger a reconnect.
  if (!*outcome) {
    connected_->store(false);
    co_return Err(
        fmt::format("Failed to write to pelda {}: {}", transport_->kind(), outcome->error()));
  }
  // Recorded only after a successful write, so a failed update leaves the previous state in place.
  // Lines without a state, such as the hello or an error, do not change it.
  if (record) {
    std::lock_guard lock(last_sent_mutex_);
    last_sent_state_ = record;
  }
  co_return true;
}

asio::awaitable<Status> PeldaIpcCore::send_line(std::string line) {
  auto writing = write_line(std::move(line), std::nullopt, std::nullopt);
  auto written = co_await std::move(writing);
  if (!written) co_return Err(written.error());
  co_return Status{};
}

asio::awaitable<Status> PeldaIpcCore::send_state(PeldaState state, PeldaStatePayload payload) {
  log::debug(kTarget, "[PeldaIPC] Sending state: {}", state_name(state));
  // Encoding happens before the writer lock is requested, so a payload that cannot be encoded
  // fails without touching the connection or the recorded state.
  auto line = encode_state_update(state, std::move(payload));
  if (!line) co_return Err(line.error());
  auto writing = write_line(std::move(line).value(), std::nullopt, state);
  auto written = co_await std::move(writing);
  if (!written) co_return Err(written.error());
  co_return Status{};
}

// For a follow-up that makes sense only while `expected` is still showing. A caller must tell
// false, meaning another state was sent in between, from an error.
asio::awaitable<Result<bool>> PeldaIpcCore::send_state_if_current(PeldaState expected,
                                                                  PeldaState state,
                                                                  PeldaStatePayload payload) {
  log::debug(kTarget, "[PeldaIPC] Sending state {} if the last sent state is still {}",
             state_name(state), state_name(expected));
  auto line = encode_state_update(state, std::move(payload));
  if (!line) co_return Err(line.error());
  auto writing = write_line(std::move(line).value(), expected, state);
  co_return co_await std::move(writing);
}

// The state last written successfully, or none before the first. It takes only the short mutex, so
// it does not wait for a write in progress and may answer the state before it.
std::optional<PeldaState> PeldaIpcCore::current_state() const {
  std::lock_guard lock(last_sent_mutex_);
  return last_sent_state_;
}

asio::awaitable<Status> PeldaIpcCore::send_error(bool shake, std::optional<std::string> message) {
  auto sending = send_line(encode_error(shake, message));
  co_return co_await std::move(sending);
}

asio::awaitable<Status> PeldaIpcCore::shutdown() {
  auto self = shared_from_this();
  // Raised before anything is written, since the reader checks it to tell the companion's expected
  // exit from a read error.
  shutdown_tx_.send(true);
  shell_->unlisten_dismiss();
  auto terminating = send_line(std::string(TERMINATE_LINE));
  auto stopping = process_->stop();
  // Waits for both sides. Each reports failure as a value rather than an exception, so an
  // undelivered terminate line does not cancel the stop; it is logged, and only the stop's result
  // is returned.
  auto [delivered, stopped] = co_await (std::move(terminating) && std::move(stopping));
  co_await disconnect();
  if (!delivered)
    log::warn(kTarget, "[PeldaIPC] Termination message was not delivered: {}", delivered.error());
  co_return stopped;
}

// --- what the overlay sends ---

namespace {

// Any other word, "info" included, is logged at the info level.
log::Level forwarded_level(std::string_view level) {
  if (level == "debug") return log::Level::Debug;
  if (level == "warn") return log::Level::Warn;
  if (level == "error") return log::Level::Error;
  return log::Level::Info;
}

// Runs inside the reader task, which reads no further until it returns. An unreadable line is
// dropped, but one that is recognizably an action gets an error reply so the overlay does not wait
// for nothing.
asio::awaitable<void> handle_line(PeldaIpcCore& core, const std::string& line) {
  auto parsed = parse_pelda_message(line);
  if (!parsed) {
    log::warn(kTarget, "[PeldaIPC] Failed to parse message: {} - {}", parsed.error(), line);
    if (!is_action_message(line)) co_return;
    log::warn(kTarget, "[PeldaIPC] Rejected unsupported pelda action (PRX-1)");
    auto replying = core.send_error(false, std::string("unsupported action"));
    if (auto replied = co_await std::move(replying); !replied)
      log::warn(kTarget, "[PeldaIPC] Failed to send unsupported-action error: {}", replied.error());
    co_return;
  }
  auto& message = *parsed;
  if (std::holds_alternative<PeldaReady>(message)) {
    log::info(kTarget, "[PeldaIPC] Pelda ready");
    co_return;
  }
  if (auto* entry = std::get_if<PeldaLog>(&message)) {
    log::log(forwarded_level(entry->level), kTarget, "[Pelda] {} {}", entry->message,
             entry->context.value_or(""));
    co_return;
  }
  // The ready and log messages have returned by now, so an action is expected here; std::get
  // throws on any other alternative.
  const auto& action = std::get<PeldaAction>(message);
  log::info(kTarget, "[PeldaIPC] Action: {}", debug_text(action));
  if (std::holds_alternative<Dismiss>(action)) {
    // Only the event is raised here; unlike opening a meeting below, this branch does not write a
    // state to the overlay itself.
    core.shell().emit("pelda_dismiss_internal", nullptr);
    co_return;
  }
  const auto& open = std::get<OpenMeeting>(action);
  core.shell().focus_main_window();
  NavigatePayload payload{meeting_navigation_path(open.meeting_id, open.calendar_event_id), {}};
  emit_navigate_to_url(core, std::move(payload), core.clock().system_now());
  // Comes after the navigation is stored and emitted, so a slow or failing pipe write cannot hold
  // that up.
  co_await core.restore_capture_state();
}

// One blocking read on the pool: the bytes, empty at the end of the stream.
runtime::JoinHandle<Result<std::string>> read_chunk(runtime::Runtime& rt,
                                                    std::shared_ptr<platform::PipeStream> stream) {
  // The buffer is created inside the job and cut to the bytes read, so no memory is shared with
  // the waiting reader.
  return rt.spawn_blocking([stream]() -> Result<std::string> {
    std::string buffer(PeldaIpcCore::READ_BUFFER_SIZE, '\0');
    auto n = stream->read(buffer);
    if (!n) return Err(n.error());
    buffer.resize(*n);
    return buffer;
  });
}

}  // namespace

// At 1.5 s after the epoch with the counter at 0 the id is "nav-1500-0", and the next call ends in
// 1. A clock before the epoch gives 0 milliseconds, which keeps a minus sign out of the id.
void emit_navigate_to_url(PeldaIpcCore& core, NavigatePayload payload,
                          std::chrono::system_clock::time_point now) {
  auto since_epoch = now.time_since_epoch();
  auto ms = since_epoch.count() < 0
                ? 0
                : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  auto n = nav_intent_counter.fetch_add(1);
  auto intent_id = fmt::format("nav-{}-{}", ms, n);
  payload.intent_id = intent_id;
  auto value = to_json(payload);
  // Stored before it is emitted, so a confirmation sent in answer to the event finds the intent
  // already pending.
  core.shell().store_pending_navigation(intent_id, value);
  log::info(kTarget, "[PeldaIPC] Emitting navigate_to_url intent_id={} url={}", intent_id,
            payload.url);
  core.shell().emit("navigate_to_url", value);
}

// `line` carries an unfinished line from one chunk to the next: the chunk "ab\ncd" handles "ab"
// and keeps "cd" until a later chunk brings its line feed.
asio::awaitable<void> serve_connection(std::shared_ptr<platform::PipeStream> stream,
                                       runtime::Receiver<std::monostate> stop,
                                       std::shared_ptr<std::atomic<bool>> connected,
                                       std::shared_ptr<PeldaIpcCore> core) {
  auto rt = core->runtime();
  if (!rt) co_return;
  std::string line;
  bool dropping = false;  // inside a line over the cap, up to its line feed
  auto pending = read_chunk(*rt, stream);
  for (;;) {
    auto stopping = stop.recv();
    auto reading = pending.join();
    // Waits for a stop signal or the pending read, whichever comes first. While a line is being
    // handled neither is awaited, so a stop takes effect after the current chunk.
    auto first = co_await (std::move(stopping) || std::move(reading));
    if (first.index() == 0) {
      log::info(kTarget, "[PeldaIPC] Shutdown signal received");
      // Ends the read still blocked on the pool; a partial line is dropped.
      stream->close();
      co_return;
    }
    auto outcome = std::get<1>(std::move(first));
    std::string error;
    if (!outcome)
      error = outcome.error().message;
    else if (!*outcome)
      error = outcome->error();
    if (!error.empty()) {
      // Told to terminate, the overlay may go with our last lines unread, which the socket
      // reports as a reset: that is its ordinary close.
      if (core->shutdown_tx_.get())
        log::info(kTarget, "[PeldaIPC] Connection closed by pelda");
      else
        log::error(kTarget, "[PeldaIPC] Read error: {}", error);
      connected->store(false);
      stream->close();
      co_return;
    }
    const std::string& chunk = **outcome;
    // An unfinished line is dropped when the stream ends, because only a line feed completes one.
    if (chunk.empty()) {
      log::info(kTarget, "[PeldaIPC] Connection closed by pelda");
      connected->store(false);
      co_return;
    }

    std::string_view rest = chunk;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      auto piece = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!dropping) line.append(piece);
      // Checked after appending, so a line of exactly 1048576 bytes still passes and one byte more
      // is dropped. The memory is given back, not just cleared, and later pieces are skipped until
      // the line feed.
      if (!dropping && line.size() > PeldaIpcCore::MAX_LINE_BYTES) {
        log::warn(kTarget, "[PeldaIPC] Dropping a line of more than {} bytes from pelda",
                  PeldaIpcCore::MAX_LINE_BYTES);
        line.clear();
        line.shrink_to_fit();
        dropping = true;
      }
      if (end == std::string_view::npos) break;
      // This line feed ends the oversized line, so normal reading resumes with the next byte.
      if (dropping) {
        dropping = false;
        continue;
      }
      // The exchange empties `line` before the handler is awaited, so the next line starts from
      // nothing.
      std::string complete = std::exchange(line, {});
      auto trimmed = runtime::trim_unicode_white_space(complete);
      // Text that is not valid UTF-8 ends the whole connection, not just the line, and the loop
      // then reconnects.
      if (!trimmed) {
        log::error(kTarget, "[PeldaIPC] Read error: {}", "stream did not contain valid UTF-8");
        connected->store(false);
        stream->close();
        co_return;
      }
      if (trimmed->empty()) continue;
      std::string text(*trimmed);
      log::debug(kTarget, "[PeldaIPC] Received: {}", text);
      auto handling = handle_line(*core, text);
      co_await std::move(handling);
    }
    // The next read starts only after every complete line of this chunk is handled, which keeps
    // messages in order and leaves at most one read outstanding.
    pending = read_chunk(*rt, stream);
  }
}

}  // namespace desktop::services::pelda_ipc
