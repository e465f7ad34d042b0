#include "services/transcription/deepgram_connection.h"

#include <cstdint>
#include <iterator>
#include <utility>
#include <variant>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/log.h"
#include "services/event_bus/event_bus.h"
#include "services/transcription/stats.h"

namespace desktop::services::transcription {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kClientTarget =
    "desktop_lib::services::transcription::transcription_client";
constexpr std::string_view kTarget = "desktop_lib::services::transcription::deepgram_client";

bool is_notes(TranscriptionMode mode) {
  return mode == TranscriptionMode::Notes;
}
std::string_view model_label(TranscriptionMode mode) {
  return is_notes(mode) ? "Nova-3" : "Flux";
}

enum class Step { next_cycle, end };

// Why a connection ended: a stop, or the reason for the wait before the next cycle.
using Ended = std::optional<std::string_view>;
constexpr std::string_view kClosedGracefully = "stream closed gracefully";

asio::awaitable<Step> after_wait(std::uint32_t& attempt, std::string_view reason,
                                 StreamContext& ctx) {
  co_return co_await wait_before_reconnect(attempt, reason, ctx) ? Step::end : Step::next_cycle;
}

// The first cycle puts the start's queue into the slot, unless a newer start owns the client;
// the later cycles find it there with what was handed in meanwhile.
asio::awaitable<bool> install_queue(StreamContext& ctx, bool first_cycle) {
  if (!first_cycle) co_return true;
  ctx.queue = std::make_shared<AudioQueue>(AUDIO_QUEUE_CAPACITY);
  auto guard = co_await ctx.audio_sender->mutex.lock();
  if (ctx.current_generation->load() != ctx.generation) co_return false;
  ctx.audio_sender->value = AudioSlot{ctx.generation, ctx.queue};
  co_return true;
}

std::size_t bytes_per_second(TranscriptionMode mode) {
  return is_notes(mode) ? 16000 * 2 * 2 : 16000 * 2;
}

std::uint64_t samples_of(const QueuedChunk& chunk) {
  return chunk.bytes.size() / 2;
}

constexpr auto kDropReportEvery = std::chrono::seconds(5);

double seconds_of(const StreamContext& ctx, std::uint64_t bytes) {
  return double(bytes) / double(bytes_per_second(ctx.mode));
}

// One line for what each bound cost since the last line.
void report_drops(StreamContext& ctx, bool now) {
  const bool queue_dropped = ctx.queue && ctx.queue->has_dropped();
  if (!queue_dropped && ctx.replay_dropped.chunks == 0) return;
  auto at = ctx.clock->now();
  if (!now && ctx.last_drop_report && at - *ctx.last_drop_report < kDropReportEvery) return;
  ctx.last_drop_report = at;
  if (queue_dropped) {
    auto dropped = ctx.queue->take_dropped();
    log::warn(kClientTarget,
              "⚠️ Audio queue full - dropped the oldest {} audio chunks ({:.1f} s of audio)",
              dropped.chunks, seconds_of(ctx, dropped.bytes));
  }
  if (ctx.replay_dropped.chunks > 0) {
    auto dropped = std::exchange(ctx.replay_dropped, {});
    log::warn(
        kClientTarget,
        "⚠️ Unanswered audio over the replay's bound - dropped the oldest {} audio chunks "
        "({:.1f} s of audio)",
        dropped.chunks, seconds_of(ctx, dropped.bytes));
  }
}

void count_replay_drop(StreamContext& ctx, const QueuedChunk& chunk) {
  ++ctx.replay_dropped.chunks;
  ctx.replay_dropped.bytes += chunk.bytes.size();
}

// Forgets sent audio that every channel's finals have answered, and the oldest beyond the bound.
void trim_sent(StreamContext& ctx) {
  const auto answered = ctx.timeline->answered_until();
  while (!ctx.sent.empty()) {
    const auto& oldest = ctx.sent.front();
    const bool unanswered = oldest.at + samples_of(oldest) > answered;
    if (unanswered && ctx.sent.size() <= REPLAY_CAPACITY) break;
    if (unanswered) count_replay_drop(ctx, oldest);
    ctx.sent_bytes -= oldest.bytes.size();
    ctx.sent.pop_front();
  }
}

std::uint64_t bytes_of(const std::deque<QueuedChunk>& chunks) {
  std::uint64_t bytes = 0;
  for (const auto& c : chunks) bytes += c.bytes.size();
  return bytes;
}

// At a connection's end: the audio it took and left unanswered goes again, before the rest.
void requeue_unanswered(StreamContext& ctx) {
  trim_sent(ctx);
  if (!ctx.sent.empty())
    log::info(kTarget,
              "🔁 {:.1f} s of audio the service had not answered goes to the next connection",
              seconds_of(ctx, ctx.sent_bytes));
  ctx.replay.insert(ctx.replay.begin(), std::make_move_iterator(ctx.sent.begin()),
                    std::make_move_iterator(ctx.sent.end()));
  ctx.sent.clear();
  ctx.sent_bytes = 0;
  for (; ctx.replay.size() > REPLAY_CAPACITY; ctx.replay.pop_front())
    count_replay_drop(ctx, ctx.replay.front());
}

// Speech by the statistics window's measure: an RMS of at least 1% of full scale.
bool is_speech(const platform::SpeechChunk& bytes) {
  const std::size_t n = bytes.size() / 2;
  if (n == 0) return false;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    sum += v * v;
  }
  constexpr double kLevel = 0.01 * 32767.0;
  return sum >= double(n) * kLevel * kLevel;
}

// A chunk further on than the samples before it: the queue's bound dropped what lay between.
constexpr std::uint64_t kJumpSlack = 2;  // a sample carried over to pair the channels

// Feeds the connection: the replayed audio first, then the start's queue. Each chunk's place
// among the samples handed in tells the timeline where the connection's audio lies. Once the
// queue is closed and drained the connection's audio ends; the service then has a while to end
// the stream.
asio::awaitable<Ended> feed(StreamContext& ctx, runtime::Sender<platform::SpeechChunk> to) {
  bool first = true;
  std::uint64_t sent = 0, next_at = 0;  // on this connection
  for (;;) {
    if (ctx.replay.empty()) {
      auto next = co_await ctx.queue->pop();
      if (!next) break;
      ctx.replay.push_back(std::move(*next));
    }
    const auto& chunk = ctx.replay.front();
    if (first) {
      first = false;
      ctx.timeline->connection_opened(ctx.generation, chunk.at);
    } else if (chunk.at > next_at + kJumpSlack) {
      ctx.timeline->audio_jumped(ctx.generation, sent, chunk.at);
    }
    report_drops(ctx, false);
    auto sending = to.send(chunk.bytes);
    if (!co_await std::move(sending)) break;  // the connection is gone
    // Only what a connection took counts as sent, so an outage reads as not sending.
    if (is_notes(ctx.mode)) stats::add_tx_bytes(chunk.bytes.size());
    ctx.speech_unanswered = ctx.speech_unanswered || is_speech(chunk.bytes);
    sent += samples_of(chunk);
    next_at = chunk.at + samples_of(chunk);
    ctx.sent_bytes += chunk.bytes.size();
    ctx.sent.push_back(std::move(ctx.replay.front()));
    ctx.replay.pop_front();
    trim_sent(ctx);
  }
  to = {};  // the service is told that the audio ended
  co_await ctx.clock->sleep(CLOSE_GRACE);
  if (ctx.stopped()) {
    log::info(kClientTarget, "🛑 Stop signal received - terminating stream");
    co_return std::nullopt;
  }
  co_return "stream error";
}

// Ends a connection that has answered nothing for a statistics window's length while speech
// went out to it; looked at every second, so every mute connection is left after the same time.
constexpr auto kAnswerCheckEvery = std::chrono::seconds(1);

asio::awaitable<Ended> watch_answers(StreamContext& ctx) {
  for (;;) {
    co_await ctx.clock->sleep(kAnswerCheckEvery);
    const auto silent = ctx.clock->now() - ctx.last_heard;
    if (!ctx.speech_unanswered || silent < NO_ANSWER_WINDOW) continue;
    log::warn(kTarget, "🔇 No response from transcription service for {}s - reconnecting",
              std::chrono::duration_cast<std::chrono::seconds>(silent).count());
    co_return "no responses";
  }
}

void log_config(const StreamContext& ctx) {
  log::info(kClientTarget, "🔄 Attempting to connect to transcription service streaming API...");
  log::info(kClientTarget, "🔧 Transcription connection config:");
  log::info(kClientTarget, "  - Base URL: {}", ctx.base_url);
  log::info(kClientTarget, "  - Model: {}", model_label(ctx.mode));
  log::info(kClientTarget, "  - Encoding: Linear16");
  log::info(kClientTarget, "  - Sample Rate: 16000");
  log::info(kClientTarget, "  - Mode: {}", mode_name(ctx.mode));
}

// Sessions are named locals: g++ 12 frees a temporary inside a co_await expression wrongly.
asio::awaitable<platform::SpeechOpen> open_session(platform::SpeechClient& client,
                                                   TranscriptionMode mode,
                                                   platform::SpeechAudioSource audio) {
  if (is_notes(mode)) {
    platform::NovaSession nova;
    co_return co_await client.open(nova, std::move(audio));
  }
  platform::FluxSession flux;
  co_return co_await client.open(flux, std::move(audio));
}

asio::awaitable<TranscriptionResult> handle(StreamContext& ctx, platform::SpeechItem& item) {
  if (auto* nova = std::get_if<platform::NovaMessage>(&item))
    co_return co_await ctx.message_handler->handle_nova_response(nova->json);
  co_return co_await ctx.message_handler->handle_flux_message(
      std::get<platform::FluxMessage>(item));
}

// Reads the connection's items until it ends or fails. The last connection of a stop handles
// its items all the same and is not followed by another.
asio::awaitable<Ended> stream(StreamContext& ctx, platform::SpeechConnection& connection,
                              bool last = false) {
  std::uint32_t responses = 0;
  for (;;) {
    auto item = co_await connection.next();
    ctx.last_heard = ctx.clock->now();
    ctx.speech_unanswered = false;
    if (!item) {
      log::info(kClientTarget, "🏁 Transcription streaming completed (processed {} responses)",
                responses);
      if (last) co_return std::nullopt;
      log::warn(kTarget, "🔌 Stream closed gracefully - attempting to reconnect...");
      co_return kClosedGracefully;
    }
    if (!last && ctx.stopped()) {
      log::info(kClientTarget, "🛑 Stop signal received - terminating stream");
      co_return std::nullopt;
    }
    if (auto* error = std::get_if<platform::SpeechError>(&*item)) {
      log::error(kClientTarget, "❌ Error from {} transcription service: {}", model_label(ctx.mode),
                 error->debug);
      co_return "stream error";
    }
    ++responses;
    auto handled = co_await handle(ctx, *item);
    if (!handled)
      log::error(kClientTarget, "Failed to handle {} response: {}", model_label(ctx.mode),
                 handled.error().display());
  }
}

void announce(StreamContext& ctx, platform::SpeechConnection& connection) {
  log::info(kClientTarget, "✅ Successfully connected to transcription service ({})",
            model_label(ctx.mode));
  auto request_id = connection.request_id().value_or("unknown");
  log::info(kClientTarget, "📋 Transcription Request ID: {}", request_id);
  ctx.event_bus->publish(records::TranscriptionConnected{request_id});
  report_drops(ctx, true);
  ctx.last_heard = ctx.clock->now();
  ctx.speech_unanswered = false;
}

// A plain stop, not a newer start, with audio the service never answered still held.
bool holds_unanswered(const StreamContext& ctx) {
  return ctx.stop_flag->load() && ctx.current_generation->load() == ctx.generation &&
         (!ctx.replay.empty() || (ctx.queue && ctx.queue->queued_bytes() > 0));
}

// The last connection of a stop: the held audio goes out and its finals come back until the
// service ends the stream (true) or the bound runs out.
asio::awaitable<bool> deliver_last(StreamContext& ctx, platform::SpeechConnection& connection,
                                   runtime::Sender<platform::SpeechChunk> audio,
                                   runtime::Clock::time_point deadline) {
  auto delivering = stream(ctx, connection, true) || feed(ctx, std::move(audio)) ||
                    ctx.clock->sleep_until(deadline);
  co_return (co_await std::move(delivering)).index() == 0;
}

// What the last connection could not deliver is counted: what it did not take, and what it
// took and left unanswered unless the service ended the stream, having answered all it took.
// The queue is emptied for it.
void report_last(StreamContext& ctx, bool ended_by_service) {
  trim_sent(ctx);
  std::uint64_t left = bytes_of(ctx.replay) + (ended_by_service ? 0 : ctx.sent_bytes);
  if (ctx.queue)
    while (auto chunk = ctx.queue->try_pop()) left += chunk->bytes.size();
  if (left > 0)
    log::warn(kTarget,
              "⚠️ {:.1f} s of audio the service had not answered could not be delivered before "
              "the stop",
              seconds_of(ctx, left));
  else
    log::info(kTarget, "✅ The audio the service had not answered was delivered before the stop");
}

// A stop during a reconnection wait: one last connection, bounded, for the held audio.
asio::awaitable<void> last_connection(StreamContext& ctx) {
  const auto deadline = ctx.clock->now() + LAST_DELIVERY_BOUND;
  const auto held = bytes_of(ctx.replay) + ctx.queue->queued_bytes();
  log::info(kTarget,
            "🛑 Stop between connections: one last connection for {:.1f} s of audio the service "
            "had not answered",
            seconds_of(ctx, held));
  bool ended_by_service = false;
  auto client = ctx.connection_manager->create_client(ctx.config);
  if (!client) {
    log::error(kTarget, "❌ Failed to build Deepgram client: {}", client.error().debug());
  } else {
    log_config(ctx);
    auto [tx, rx] = runtime::channel<platform::SpeechChunk>(1);
    auto opening = open_session(**client, ctx.mode, std::move(rx));
    auto opened = co_await (std::move(opening) || ctx.clock->sleep_until(deadline));
    if (opened.index() != 0) {
      log::error(kTarget, "❌ Failed to connect to {} transcription service: timed out at the stop",
                 model_label(ctx.mode));
    } else if (auto& result = std::get<0>(opened); !result) {
      log::error(kTarget, "❌ Failed to connect to {} transcription service: {}",
                 model_label(ctx.mode), result.error().debug);
    } else {
      auto connection = std::move(result).value();
      announce(ctx, *connection);
      ended_by_service = co_await deliver_last(ctx, *connection, std::move(tx), deadline);
    }
  }
  report_last(ctx, ended_by_service);
}

Step stop_seen() {
  log::info(kClientTarget, "🛑 Stop signal received - not attempting connection");
  return Step::end;
}

asio::awaitable<Step> cycle(StreamContext& ctx, std::uint32_t& attempt, bool first_cycle) {
  ctx.handover->between_connections.store(true);
  if (ctx.stopped()) {
    if (holds_unanswered(ctx)) co_await last_connection(ctx);
    co_return stop_seen();
  }
  if (!co_await install_queue(ctx, first_cycle)) co_return Step::end;

  auto client = ctx.connection_manager->create_client(ctx.config);
  if (!client) {
    log::error(kTarget, "❌ Failed to build Deepgram client: {}", client.error().debug());
    // Chunks sent meanwhile wait in the start's queue for the next cycle.
    co_return co_await after_wait(attempt, "failed to build Deepgram client", ctx);
  }

  log_config(ctx);
  // The connection's own audio source holds one chunk at most; what the connection took stays
  // kept until the service answers it, what the start's queue holds goes to the next one.
  auto [tx, rx] = runtime::channel<platform::SpeechChunk>(1);
  auto opened = co_await open_session(**client, ctx.mode, std::move(rx));
  if (!opened) {
    log::error(kTarget, "❌ Failed to connect to {} transcription service: {}",
               model_label(ctx.mode), opened.error().debug);
    co_return co_await after_wait(attempt, "connection failed", ctx);
  }
  auto connection = std::move(opened).value();
  attempt = 0;
  announce(ctx, *connection);
  if (holds_unanswered(ctx)) {
    // Stopped while connecting: this connection is the last, for what is held.
    const bool ended = co_await deliver_last(ctx, *connection, std::move(tx),
                                             ctx.clock->now() + LAST_DELIVERY_BOUND);
    report_last(ctx, ended);
    co_return stop_seen();
  }
  ctx.handover->between_connections.store(false);
  // The feed stops with the connection, so that what is handed in during the wait stays queued.
  auto streaming = stream(ctx, *connection) || feed(ctx, std::move(tx)) || watch_answers(ctx);
  auto outcome = co_await std::move(streaming);
  auto ended = std::visit([](Ended e) { return e; }, outcome);
  if (!ended) co_return Step::end;
  ctx.handover->between_connections.store(true);
  requeue_unanswered(ctx);
  if (*ended == "no responses") connection.reset();  // the mute service is left at once
  co_return co_await after_wait(attempt, *ended, ctx);
}

}  // namespace

std::chrono::seconds reconnect_delay(std::uint32_t attempt) {
  switch (attempt) {
    case 1:
      return std::chrono::seconds(5);
    case 2:
      return std::chrono::seconds(8);
    case 3:
      return std::chrono::seconds(13);
    default:
      return std::chrono::seconds(21);
  }
}

bool StreamContext::stopped() const {
  return stop_flag->load() || current_generation->load() != generation;
}

asio::awaitable<bool> wait_before_reconnect(std::uint32_t& attempt, std::string_view reason,
                                            StreamContext& ctx) {
  if (ctx.stopped()) {
    // No connection follows: what the service never answered is counted as undelivered,
    // unless it ended the stream itself, having answered what it took.
    if (reason != kClosedGracefully && holds_unanswered(ctx)) report_last(ctx, false);
    log::info(kTarget, "🛑 Stop signal received during {} - not reconnecting", reason);
    co_return true;
  }
  auto n = ++attempt;
  if (n >= MAX_RECONNECT_ATTEMPTS) {
    log::error(kTarget, "❌ Max reconnection attempts ({}) reached after {}, giving up",
               MAX_RECONNECT_ATTEMPTS, reason);
    ctx.event_bus->publish(records::TranscriptionError{
        fmt::format("Failed to reconnect after {} attempts", MAX_RECONNECT_ATTEMPTS)});
    auto guard = co_await ctx.audio_sender->mutex.lock();
    if (ctx.audio_sender->value.generation == ctx.generation) ctx.audio_sender->value.queue.reset();
    co_return true;
  }
  auto delay = reconnect_delay(n);
  ctx.event_bus->publish(records::TranscriptionReconnecting{n});
  log::info(kTarget, "🔄 {}. Waiting {}s before reconnection attempt {}/{}...", reason,
            delay.count(), n, MAX_RECONNECT_ATTEMPTS);
  // A stop ends the wait early; the next cycle's first step then ends the task.
  co_await (ctx.clock->sleep(delay) || ctx.wake.recv());
  co_return false;
}

asio::awaitable<void> run_transcription_stream(StreamContext ctx) {
  std::uint32_t attempt = 0;
  for (bool first = true; co_await cycle(ctx, attempt, first) == Step::next_cycle; first = false) {
  }
  if (ctx.queue) {
    ctx.queue->close();
    report_drops(ctx, true);
  }
  ctx.event_bus->publish(records::TranscriptionDisconnected{});
  ctx.delivered.close();
}

}  // namespace desktop::services::transcription
