#include "audio/manager/system_audio/callback.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/log.h"
#include "runtime/throttle.h"
#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager::system_audio {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::system_audio::callback";
constexpr auto kPollInterval = std::chrono::milliseconds(2);

runtime::OccurrenceCounter g_resampler_errors;

}  // namespace

Result<std::shared_ptr<SharedResampler>> create_system_audio_resampler(
    const ResamplerConfig& config) {
  auto resampler = FftResampler::create(config.input_rate, config.output_rate, config.chunk_size);
  if (!resampler) return Err("Failed to create system audio resampler: " + resampler.error());
  log::info(kTarget, "System audio resampler: {}Hz -> {}Hz, output chunk size: {}",
            config.input_rate, config.output_rate, config.chunk_size);
  auto shared = std::make_shared<SharedResampler>();
  shared->resampler = std::move(resampler).value();
  return shared;
}

Result<std::size_t> resample_system_audio(SharedResampler& resampler, std::span<const float> block,
                                          std::size_t n, std::span<float> output) {
  thread_local std::vector<float> staged;
  staged.assign(block.begin(), block.begin() + std::ptrdiff_t(std::min(n, block.size())));
  std::lock_guard lock(resampler.mutex);
  return resampler.resampler->process(staged, output);
}

std::pair<PollerStopSender, PollerStopReceiver> poller_stop_channel() {
  auto state = std::make_shared<PollerStopSender::State>();
  return {PollerStopSender(state), PollerStopReceiver(state)};
}

bool PollerStopSlot::active() {
  std::lock_guard lock(mutex_);
  if (sender_ && !sender_->receiver_alive()) sender_.reset();
  return sender_.has_value();
}

void PollerStopSlot::put(PollerStopSender sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

std::optional<PollerStopSender> PollerStopSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(sender_, std::nullopt);
}

PollerStopSlot& poller_stop_slot() {
  static PollerStopSlot slot;
  return slot;
}

Status start_system_audio(platform::AudioHost& host, ChunkSenderPtr sys_tx,
                          std::shared_ptr<services::event_bus::EventBus> event_bus,
                          const boost::asio::any_io_executor& executor) {
  if (poller_stop_slot().active()) {
    log::info(kTarget, "System audio already running (poller active)");
    return {};
  }
  auto source = create_system_audio_source(host, 0);
  if (!source) return Err(source.error().to_string());
  const std::uint32_t rate = source.value()->sample_rate();
  auto resampler = create_system_audio_resampler(
      {kResamplerChunkSize, rate == 0 ? 48000 : rate, kTargetSampleRate});
  if (!resampler) return Err(std::move(resampler).error());  // the source is dropped here
  auto [stop_tx, stop_rx] = poller_stop_channel();
  poller_stop_slot().put(std::move(stop_tx));
  boost::asio::co_spawn(
      executor,
      poll_system_audio(std::move(source).value(), std::move(resampler).value(), std::move(stop_rx),
                        std::move(sys_tx), std::move(event_bus)),
      boost::asio::detached);
  log::info(kTarget, "System audio capture started");
  return {};
}

void stop_system_audio() {
  if (auto sender = poller_stop_slot().take()) sender->send();
}

boost::asio::awaitable<void> poll_system_audio(
    std::unique_ptr<SystemAudioSource> source, std::shared_ptr<SharedResampler> resampler,
    PollerStopReceiver stop, ChunkSenderPtr sys_tx,
    std::shared_ptr<services::event_bus::EventBus> event_bus) {
  std::size_t needed, max_out;
  {
    std::lock_guard lock(resampler->mutex);
    needed = resampler->resampler->input_frames_next();
    max_out = resampler->resampler->output_frames_max();
  }
  std::vector<float> read_block(needed, 0.0f), output(max_out, 0.0f);
  runtime::OnceLatch send_failed;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);

  for (;;) {
    if (stop.stop_requested()) {
      log::info(kTarget, "Received stop signal for system audio polling task");
      log::info(kTarget, "System audio polling task ended");
      source.reset();
      sys_tx.reset();
      event_bus.reset();
      co_return;
    }
    bool took = false;
    while (source->available() >= needed) {
      took = true;
      const std::size_t n = source->read_samples(read_block);
      if (n == 0) break;  // stopped underneath us
      {
        std::lock_guard lock(resampler->mutex);
        output.resize(resampler->resampler->output_frames_max(), 0.0f);
      }
      auto produced = resample_system_audio(*resampler, read_block, n, output);
      if (!produced) {
        if (auto count = g_resampler_errors.record()) {
          log::error(kTarget, "System audio resampler error (occurrence {}): {}", *count,
                     produced.error());
        }
        continue;
      }
      if (produced.value() == 0) continue;
      auto sent = sys_tx->try_send(std::span<const float>(output).first(produced.value()));
      if (!sent && send_failed.first()) {
        log::warn(kTarget, "❌ Failed to send system audio chunk: {} ({} samples)",
                  send_error_text(sent.error()), produced.value());
        if (sent.error() == ChunkSendError::Closed) {
          log::error(kTarget, "🔧 SYSTEM AUDIO CHANNEL RECEIVER DROPPED - sys_rx was dropped!");
        }
      }
    }
    if (!took) {
      timer.expires_after(kPollInterval);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
}

}  // namespace desktop::audio::manager::system_audio
