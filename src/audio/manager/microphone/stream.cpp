/*
 * Opens a microphone device with its default input configuration and starts the capture. The
 * configuration sets the input rate of the resampler, the resampler goes into the callback state,
 * and the callback is made for the device's sample format before the stream is built and played.
 * The first step that fails returns its error, and whatever was built before it is released on the
 * way out.
 */
#include "audio/manager/microphone/stream.h"

#include "audio/manager/microphone/callback.h"
#include "audio/resampler.h"
#include "runtime/log.h"

namespace desktop::audio::manager::microphone {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::microphone::stream";
constexpr std::string_view kCallbackTarget = "desktop_lib::audio::manager::microphone::callback";

}  // namespace

// The bus is not the callback's: what it reports travels with the chunks (report_notice).
Result<MicrophoneStream> MicrophoneStream::open(
    platform::Device& device, std::shared_ptr<services::event_bus::EventBus> /*event_bus*/,
    ChunkSenderPtr mic_tx, std::shared_ptr<std::atomic<bool>> active) {
  log::info(kTarget, "Capturing from device: {}", device.name().value_or("Unknown"));
  auto config = device.default_input_config();
  if (!config) return Err("default config: " + config.error());
  const platform::StreamConfig cfg = config.value();
  log::info(kTarget, "Using default device config: {} Hz, {} channels, {} format", cfg.sample_rate,
            cfg.channels, platform::sample_format_name(cfg.sample_format));

  auto resampler = FftResampler::create(cfg.sample_rate, kTargetSampleRate, kResamplerChunkSize);
  if (!resampler) return Err("resampler: " + resampler.error());
  log::info(kCallbackTarget,
            "Mic resampler: {}Hz -> {}Hz, input chunk: {} samples, output chunk: {} samples "
            "(target {})",
            cfg.sample_rate, kTargetSampleRate, resampler.value()->input_frames_next(),
            resampler.value()->output_frames_max(), kResamplerChunkSize);

  // The lambda's shared pointer keeps the callback state alive as long as the data callback
  // exists. `active` is copied here, not moved, because the returned MicrophoneStream needs the
  // same flag for deactivate().
  auto state = std::make_shared<MicCallback>(std::move(mic_tx), active, cfg.channels,
                                             std::move(resampler).value(), cfg.sample_rate);
  auto data =
      platform::make_data_callback(cfg.sample_format, [state](auto block) { (*state)(block); });
  if (!data) {
    return Err(std::string("unsupported format ") +
               std::string(platform::sample_format_name(cfg.sample_format)));
  }
  auto on_error = [](std::string_view error) { log::error(kTarget, "stream error: {}", error); };
  auto stream =
      device.build_input_stream(cfg.sample_rate, cfg.channels, std::move(*data), on_error);
  if (!stream) return Err(std::move(stream).error());
  // A stream that fails to start is destroyed with the local result, so a caller gets either a
  // stream whose play() succeeded or an error.
  if (auto played = stream.value()->play(); !played) return Err(std::move(played).error());
  return MicrophoneStream(std::move(stream).value(), std::move(active));
}

}  // namespace desktop::audio::manager::microphone
