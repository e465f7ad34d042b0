#include "services/transcription/deepgram_connection.h"

#include <iterator>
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

// One line for what the queue's bound cost since the last line.
void report_drops(StreamContext& ctx, bool now) {
  if (!ctx.queue || !ctx.queue->has_dropped()) return;
  auto at = ctx.clock->now();
  if (!now && ctx.last_drop_report && at - *ctx.last_drop_report < kDropReportEvery) return;
  ctx.last_drop_report = at;
  auto dropped = ctx.queue->take_dropped();
  log::warn(kClientTarget,
            "⚠️ Audio queue full - dropped the oldest {} audio chunks ({:.1f} s of audio)",
            dropped.chunks, double(dropped.bytes) / double(bytes_per_second(ctx.mode)));
}

// Forgets sent audio that every channel's finals have answered, and the oldest beyond the bound.
void trim_sent(StreamContext& ctx) {
  const auto answered = ctx.timeline->answered_until();
  const auto limit = bytes_per_second(ctx.mode) * std::size_t(REPLAY_LIMIT.count());
  while (!ctx.sent.empty()) {
    const auto& oldest = ctx.sent.front();
    if (oldest.at + samples_of(oldest) > answered && ctx.sent_bytes <= limit) break;
    ctx.sent_bytes -= oldest.bytes.size();
    ctx.sent.pop_front();
  }
}

// At a connection's end: the audio it took and left unanswered goes again, before the rest.
void requeue_unanswered(StreamContext& ctx) {
  trim_sent(ctx);
  if (!ctx.sent.empty())
    log::info(kTarget,
              "🔁 {:.1f} s of audio the service had not answered goes to the next connection",
              double(ctx.sent_bytes) / double(bytes_per_second(ctx.mode)));
  ctx.replay.insert(ctx.replay.begin(), std::make_move_iterator(ctx.sent.begin()),
                    std::make_move_iterator(ctx.sent.end()));
  ctx.sent.clear();
  ctx.sent_bytes = 0;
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

// Ends a connection that has answered nothing for a whole statistics window that found speech
// going out and nothing at all coming back. The windows are counted process-wide; a look every
// second on the task's own clock keeps no waiter of the task outside it.
constexpr auto kAnswerCheckEvery = std::chrono::seconds(1);

asio::awaitable<Ended> watch_answers(StreamContext& ctx) {
  for (auto seen = stats::no_responses_windows();;) {
    co_await ctx.clock->sleep(kAnswerCheckEvery);
    const auto windows = stats::no_responses_windows();
    if (windows == seen) continue;
    seen = windows;
    const auto silent = ctx.clock->now() - ctx.last_heard;
    if (silent < NO_ANSWER_WINDOW) continue;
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

// Reads the connection's items until it ends or fails.
asio::awaitable<Ended> stream(StreamContext& ctx, platform::SpeechConnection& connection) {
  std::uint32_t responses = 0;
  for (;;) {
    auto item = co_await connection.next();
    ctx.last_heard = ctx.clock->now();
    if (!item) {
      log::info(kClientTarget, "🏁 Transcription streaming completed (processed {} responses)",
                responses);
      log::warn(kTarget, "🔌 Stream closed gracefully - attempting to reconnect...");
      co_return "stream closed gracefully";
    }
    if (ctx.stopped()) {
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

asio::awaitable<Step> cycle(StreamContext& ctx, std::uint32_t& attempt, bool first_cycle) {
  if (ctx.stopped()) {
    log::info(kClientTarget, "🛑 Stop signal received - not attempting connection");
    co_return Step::end;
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
  log::info(kClientTarget, "✅ Successfully connected to transcription service ({})",
            model_label(ctx.mode));
  attempt = 0;
  auto request_id = connection->request_id().value_or("unknown");
  log::info(kClientTarget, "📋 Transcription Request ID: {}", request_id);
  ctx.event_bus->publish(event_bus::TranscriptionConnected{request_id});
  report_drops(ctx, true);
  ctx.last_heard = ctx.clock->now();
  // The feed stops with the connection, so that what is handed in during the wait stays queued.
  auto streaming = stream(ctx, *connection) || feed(ctx, std::move(tx)) || watch_answers(ctx);
  auto outcome = co_await std::move(streaming);
  auto ended = std::visit([](Ended e) { return e; }, outcome);
  if (!ended) co_return Step::end;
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
    log::info(kTarget, "🛑 Stop signal received during {} - not reconnecting", reason);
    co_return true;
  }
  auto n = ++attempt;
  if (n >= MAX_RECONNECT_ATTEMPTS) {
    log::error(kTarget, "❌ Max reconnection attempts ({}) reached after {}, giving up",
               MAX_RECONNECT_ATTEMPTS, reason);
    ctx.event_bus->publish(event_bus::TranscriptionError{
        fmt::format("Failed to reconnect after {} attempts", MAX_RECONNECT_ATTEMPTS)});
    auto guard = co_await ctx.audio_sender->mutex.lock();
    if (ctx.audio_sender->value.generation == ctx.generation) ctx.audio_sender->value.queue.reset();
    co_return true;
  }
  auto delay = reconnect_delay(n);
  ctx.event_bus->publish(event_bus::TranscriptionReconnecting{n});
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
  ctx.event_bus->publish(event_bus::TranscriptionDisconnected{});
}

}  // namespace desktop::services::transcription
