/*
 * Runs one streaming session at a time and feeds it audio. start connects, resets the per-run
 * state and spawns a detached stream task; send_audio turns floats into 16-bit bytes and pushes
 * them with their position onto the queue in the shared sender cell; stop raises the flag, closes
 * the wake-up and the queue, and may wait briefly for a last delivery. The stop flag is the
 * running state, true while stopped, and the generation number tells one run from the next. Both
 * are shared with the task through its context.
 */
#include "services/transcription/transcription_client.h"

#include <cmath>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/log.h"
#include "runtime/task_strand.h"
#include "services/event_bus/event_bus.h"
#include "services/transcription/stats.h"

namespace desktop::services::transcription {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "desktop_lib::services::transcription::transcription_client";
}  // namespace

std::int16_t to_pcm16(float x) {
  // NaN would pass through the clamp, and converting it to an integer is undefined. Otherwise 0.5
  // gives 16383 and -1 gives -32767, so -32768 does not occur.
  if (std::isnan(x)) return 0;
  float clamped = std::clamp(x, -1.0f, 1.0f);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

TranscriptionClient::TranscriptionClient(
    std::shared_ptr<event_bus::EventBus> event_bus, TimeoutCallback stop_capture_on_timeout,
    ChatModePredicate is_chat_mode, std::shared_ptr<platform::SpeechClientBuilder> speech_clients,
    std::shared_ptr<runtime::Clock> clock)
    : event_bus_(std::move(event_bus)),
      clock_(std::move(clock)),
      connection_manager_(std::make_shared<DeepgramConnectionManager>(std::move(speech_clients))),
      timeout_manager_(std::make_shared<TimeoutManager>(
          std::move(is_chat_mode), std::move(stop_capture_on_timeout), clock_)),
      timeline_(std::make_shared<StreamTimeline>()),
      stop_flag_(std::make_shared<std::atomic<bool>>(true)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      audio_sender_(std::make_shared<AudioSenderCell>()) {
  // Held weakly, so the message handler, which the stream task shares, does not prolong the
  // time-out manager's life.
  std::weak_ptr<TimeoutManager> timeouts = timeout_manager_;
  message_handler_ = std::make_shared<DeepgramMessageHandler>(
      event_bus_, timeline_,
      [timeouts] {
        if (auto t = timeouts.lock()) t->record_activity();
      },
      clock_);
}

asio::awaitable<TranscriptionResult> TranscriptionClient::start(TranscriptionConfig config) {
  if (!stop_flag_->load()) co_return Err(TranscriptionClientError::already_running());
  // The vendor's own endpoint is not offered: nothing connects to an address the configuration
  // does not name.
  if (config.use_default_endpoint)
    co_return Err(
        TranscriptionClientError::invalid_config("use_default_endpoint is not supported"));

  // Per-run state: a sample carried over from the last run would otherwise lead the first buffer
  // of this one, and positions count from zero at each start.
  misaligned_reported_.store(false);
  carried_sample_.store(kNoSample);
  samples_in_->store(0);
  {
    auto guard = co_await config_.mutex.lock();
    config_.value = config;
  }
  // Kept apart from the stored configuration so that the audio path can read it without taking the
  // configuration's lock.
  flux_mode_.store(config.mode != TranscriptionMode::Notes);
  // Read before the connect is awaited, so the time spent connecting does not move the capture
  // start.
  const auto capture_start = clock_->system_now();

  auto connected = co_await connection_manager_->connect(config);
  if (!connected) {
    // Stays stopped, so the next start can try again; the config is kept.
    co_return connected;
  }
  // fetch_add returns the old value, so the first run is number 1. A failed connect returns before
  // this and uses up no number.
  auto generation = generation_->fetch_add(1) + 1;
  const bool notes = config.mode == TranscriptionMode::Notes;
  const platform::NovaSession nova;
  const platform::FluxSession flux;
  // Must come before the task is spawned, since the timeline ignores calls whose generation is not
  // the one set here. The rate counts all channels together, as send_audio does: two channels at
  // 16000 Hz would make 32000 a second.
  timeline_->begin(generation, capture_start,
                   notes ? double(nova.sample_rate) * nova.channels : double(flux.sample_rate),
                   notes ? nova.channels : 1);
  // Cleared before the spawn, because the task shares this flag. From here send_audio no longer
  // refuses at its first check, but it still fails until a queue is in the sender cell.
  stop_flag_->store(false);

  if (config.mode == TranscriptionMode::Chat) co_await timeout_manager_->start(CHAT_TIMEOUT);
  log::info(kTarget, "📡 Starting indefinite streaming to transcription service...");

  auto [wake_tx, wake_rx] = runtime::channel<char>(1);
  auto [delivered_tx, delivered_rx] = runtime::channel<char>(1);
  auto handover = std::make_shared<StreamHandover>();
  {
    std::lock_guard lock(wake_mu_);
    wake_ = std::move(wake_tx);  // the previous task's wake-up closes with it
    handover_ = handover;
    delivered_ = std::move(delivered_rx);
  }
  // The context carries shared pointers and its own channel ends, so the detached task does not
  // depend on this client staying alive.
  StreamContext ctx{.config = config,
                    .base_url = config.url,
                    .mode = config.mode,
                    .stop_flag = stop_flag_,
                    .current_generation = generation_,
                    .generation = generation,
                    .audio_sender = audio_sender_,
                    .connection_manager = connection_manager_,
                    .event_bus = event_bus_,
                    .message_handler = message_handler_,
                    .timeline = timeline_,
                    .clock = clock_,
                    .wake = std::move(wake_rx),
                    .handover = std::move(handover),
                    .delivered = std::move(delivered_tx)};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(runtime::make_task_strand(ex), run_transcription_stream(std::move(ctx)),
                 asio::detached);
  co_return TranscriptionResult{};
}

asio::awaitable<TranscriptionResult> TranscriptionClient::stop() {
  // A repeated stop succeeds without publishing the disconnect event again.
  if (stop_flag_->load()) co_return TranscriptionResult{};
  log::info(kTarget, "🛑 Stopping transcription client");
  // Raised first, so that new send_audio calls are turned away before the queue is closed.
  stop_flag_->store(true);
  std::shared_ptr<StreamHandover> handover;
  runtime::Receiver<char> delivered;
  {
    std::lock_guard lock(wake_mu_);
    wake_.close();
    // Moved out under the lock and used after it, because the wait further down suspends and a
    // std::mutex must not be held across that.
    handover = std::move(handover_);
    delivered = std::move(delivered_);
  }
  timeout_manager_->stop();
  (void)co_await connection_manager_->disconnect();
  {
    // The task's feed sends what the queue still holds, then tells the service the audio ended.
    auto guard = co_await audio_sender_->mutex.lock();
    if (audio_sender_->value.queue) audio_sender_->value.queue->close();
    // With the pointer gone, a send that passed the flag check before the stop gets
    // not_initialized from the empty cell.
    audio_sender_->value.queue.reset();
  }
  // A task between connections may have unanswered audio for one last connection: it gets a
  // few seconds, no more, so the capture's stop keeps its bound.
  if (handover && handover->between_connections.load()) {
    // The || operator resumes when either side finishes and cancels the other. Which one won makes
    // no difference, so the result is discarded.
    auto waiting = delivered.recv() || clock_->sleep(LAST_DELIVERY_WAIT);
    (void)co_await std::move(waiting);
  }
  event_bus_->publish(records::TranscriptionDisconnected{});
  log::info(kTarget, "✅ Transcription client stopped");
  co_return TranscriptionResult{};
}

std::optional<TranscriptionConfig> TranscriptionClient::stored_config() const {
  // Only tries the lock, as this is no coroutine. An empty result can therefore mean that the
  // configuration is in use as well as that none was stored.
  auto guard = config_.mutex.try_lock();
  if (!guard) return std::nullopt;
  return config_.value;
}

platform::SpeechChunk TranscriptionClient::convert(std::span<const float> samples) {
  if (samples.empty()) return {};
  const bool pairs = !flux_mode_.load(std::memory_order_relaxed);
  // Taking the carried sample also clears it, so it is sent once. In notes mode a buffer of 5
  // sends 4 and keeps the fifth; a following buffer of 3 then goes out as 4, with the kept one in
  // front. A lone sample with nothing carried yields an empty chunk.
  std::int32_t carried = pairs ? carried_sample_.exchange(kNoSample) : kNoSample;
  std::size_t total = samples.size() + (carried != kNoSample ? 1 : 0);
  if (pairs && total % 2 != 0) {
    // The exchange returns the old value, so only the first odd total of a run is logged.
    if (!misaligned_reported_.exchange(true))
      log::error(kTarget,
                 "🚨 misaligned Deepgram send: {} bytes is not a whole number of stereo pairs. "
                 "Every later sample is shifted by one channel, so the microphone and system "
                 "channels are swapped for the rest of this session and both are garbled. "
                 "Reported once.",
                 samples.size() * 2);
    --total;  // the last sample waits for its partner in the next buffer
    carried_sample_.store(to_pcm16(samples.back()));
  }
  platform::SpeechChunk bytes(total * 2);
  std::size_t at = 0;
  // Writes the low byte first. The cast to unsigned keeps the bit pattern for the shift: -2
  // becomes 0xFFFE and goes out as FE FF.
  auto put = [&](std::int16_t v) {
    auto u = static_cast<std::uint16_t>(v);
    bytes[at++] = static_cast<std::uint8_t>(u & 0xFF);
    bytes[at++] = static_cast<std::uint8_t>(u >> 8);
  };
  if (carried != kNoSample && total > 0) put(static_cast<std::int16_t>(carried));
  // Bounded by the output size, not by the samples, which leaves out a last sample held back for
  // the next buffer.
  for (std::size_t i = 0; at < bytes.size(); ++i) put(to_pcm16(samples[i]));
  return bytes;
}

void TranscriptionClient::skip_audio(std::uint64_t samples) {
  // The next chunk lies further on; the stream task sees the jump in its place and tells the
  // timeline, as for audio the queue's bound dropped.
  if (!stop_flag_->load()) samples_in_->fetch_add(samples, std::memory_order_relaxed);
}

TranscriptionResult TranscriptionClient::send_audio(std::span<const float> samples) {
  if (stop_flag_->load()) return Err(TranscriptionClientError::not_initialized());
  // Advances even if this call fails later, so the next chunk still carries its true position and
  // the lost stretch shows as a jump.
  const auto at = samples_in_->fetch_add(samples.size(), std::memory_order_relaxed);
  // Done before the lock is tried, so the pairing state stays in step with the input even when
  // this buffer is lost.
  auto bytes = convert(samples);
  const bool count = !flux_mode_.load(std::memory_order_relaxed);
  auto fail = [count](TranscriptionClientError e) -> TranscriptionResult {
    if (count) stats::add_send_error();
    return Err(std::move(e));
  };
  // Never waits: if the cell is busy, this buffer is given up and the caller gets an error.
  auto guard = audio_sender_->mutex.try_lock();
  if (!guard)
    return fail(TranscriptionClientError::internal("Failed to acquire audio stream lock"));
  auto& queue = audio_sender_->value.queue;
  if (!queue) return fail(TranscriptionClientError::not_initialized());
  auto size = bytes.size();
  if (size == 0) return {};  // everything carried over to the next buffer
  // A carried sample leads the chunk, one sample before `at`; the time base does not need it.
  switch (queue->push(QueuedChunk{at, std::move(bytes)})) {
    // Success for the caller all the same; the drop shows only in the statistics, and only in
    // notes mode.
    case AudioQueue::Pushed::made_room:
      if (count) stats::add_dropped();
      [[fallthrough]];
    case AudioQueue::Pushed::queued:
      return {};
    case AudioQueue::Pushed::closed:
      break;
  }
  return fail(TranscriptionClientError::audio_send_failed("send failed because receiver is gone"));
}

}  // namespace desktop::services::transcription
