#include "services/transcription/deepgram_connection.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/log.h"
#include "services/event_bus/event_bus.h"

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

asio::awaitable<Step> after_wait(std::uint32_t& attempt, std::string_view reason,
                                 StreamContext& ctx) {
  co_return co_await wait_before_reconnect(attempt, reason, ctx) ? Step::end : Step::next_cycle;
}

// The first cycle puts the start's queue into the slot, unless a newer start owns the client;
// the later cycles find it there with what was handed in meanwhile.
asio::awaitable<bool> install_queue(StreamContext& ctx, bool first_cycle) {
  if (!first_cycle) co_return true;
  ctx.queue = std::make_shared<AudioQueue>(AUDIO_QUEUE_CAPACITY);
  {
    auto guard = co_await ctx.audio_sender->mutex.lock();
    if (ctx.current_generation->load() != ctx.generation) co_return false;
    ctx.audio_sender->value = AudioSlot{ctx.generation, ctx.queue};
  }
  auto guard = co_await ctx.capture_start->mutex.lock();
  ctx.started_at = ctx.capture_start->value;
  co_return true;
}

// A connection counts its results from where its first chunk lies on the audio's own clock: the
// samples handed in before that chunk, after the first cycle's start. The wall clock would add
// the capture path's delay at that moment, which under load is half a second, and after a
// reconnect the first chunk is the oldest one kept while the connection was down.
asio::awaitable<void> set_time_base(StreamContext& ctx, std::uint64_t samples_before) {
  auto guard = co_await ctx.capture_start->mutex.lock();
  if (ctx.current_generation->load() != ctx.generation || !ctx.started_at) co_return;
  const platform::NovaSession nova;
  const double per_second = is_notes(ctx.mode) ? double(nova.sample_rate) * nova.channels
                                               : double(platform::FluxSession{}.sample_rate);
  const auto offset = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(double(samples_before) / per_second));
  ctx.capture_start->value = *ctx.started_at + offset;
}

constexpr auto kDropReportEvery = std::chrono::seconds(5);

// One line for what the queue's bound cost since the last line.
void report_drops(StreamContext& ctx, bool now) {
  if (!ctx.queue || !ctx.queue->has_dropped()) return;
  auto at = ctx.clock->now();
  if (!now && ctx.last_drop_report && at - *ctx.last_drop_report < kDropReportEvery) return;
  ctx.last_drop_report = at;
  auto dropped = ctx.queue->take_dropped();
  const double per_second = is_notes(ctx.mode) ? 16000.0 * 2 * 2 : 16000.0 * 2;  // bytes
  log::warn(kClientTarget,
            "⚠️ Audio queue full - dropped the oldest {} audio chunks ({:.1f} s of audio)",
            dropped.chunks, double(dropped.bytes) / per_second);
}

// Feeds the connection from the start's queue, the chunk a previous connection left first. The
// chunk in hand stays in `carried` until the connection has taken it. Never ends on its own:
// once the queue is closed and drained it ends the connection's audio and waits.
asio::awaitable<void> feed(StreamContext& ctx, runtime::Sender<platform::SpeechChunk> to) {
  bool first = true;
  for (;;) {
    if (!ctx.carried) {
      auto next = co_await ctx.queue->pop();
      if (!next) break;
      ctx.carried = std::move(next);
    }
    if (first) {
      first = false;
      co_await set_time_base(ctx, ctx.carried->at);
    }
    report_drops(ctx, false);
    auto sending = to.send(ctx.carried->bytes);
    if (!co_await std::move(sending)) break;  // the connection is gone
    ctx.carried.reset();
  }
  to = {};  // the service is told that the audio ended
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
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

// Why a connection's items ended: a stop, or the reason for the wait before the next cycle.
using Ended = std::optional<std::string_view>;

// Reads the connection's items until it ends or fails.
asio::awaitable<Ended> stream(StreamContext& ctx, platform::SpeechConnection& connection) {
  std::uint32_t responses = 0;
  for (;;) {
    auto item = co_await connection.next();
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
  // The connection's own audio source holds one chunk at most: what it holds when the
  // connection drops is lost with it, what the start's queue holds goes to the next one.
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
  // The feed stops with the connection, so that what is handed in during the wait stays queued.
  auto streaming = stream(ctx, *connection) || feed(ctx, std::move(tx));
  auto ended = std::get<0>(co_await std::move(streaming));
  if (!ended) co_return Step::end;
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
