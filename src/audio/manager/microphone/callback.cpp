#include "audio/manager/microphone/callback.h"

#include <algorithm>
#include <cmath>

#include "audio/manager/audio_utils.h"
#include "platform/audio_device.h"
#include "runtime/log.h"
#include "runtime/throttle.h"
#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager::microphone {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::microphone::callback";

runtime::OccurrenceCounter g_resampler_errors;
runtime::OnceLatch g_downmix_warned;

}  // namespace

void reset_occurrence_counters() {
  g_resampler_errors.reset();
}

MicCallback::MicCallback(std::shared_ptr<services::event_bus::EventBus> event_bus,
                         ChunkSenderPtr mic_tx, std::shared_ptr<std::atomic<bool>> active,
                         std::uint16_t channels, std::unique_ptr<FftResampler> resampler,
                         std::uint32_t sample_rate)
    : event_bus_(std::move(event_bus)),
      mic_tx_(std::move(mic_tx)),
      active_(std::move(active)),
      channels_(std::max<std::uint16_t>(channels, 1)),
      resampler_(std::move(resampler)),
      input_chunk_(resampler_->input_frames_next()),
      buffers_(channels_),
      pass_blocks_(channels_),
      output_(resampler_->output_frames_max()),
      frames_per_callback_(std::max<std::uint64_t>(sample_rate / kCallbacksPerSecond, 1)) {
  // Room for one chunk plus a large device block, so buffering does not reallocate later.
  for (auto& b : buffers_) b.reserve(2 * input_chunk_);
  for (auto& b : pass_blocks_) b.resize(input_chunk_);
  mono_.reserve(input_chunk_);
}

template <class T>
void MicCallback::on_block(std::span<const T> block) {
  if (!active_->load(std::memory_order_acquire)) return;
  const std::size_t frames = block.size() / channels_;
  float peak = 0.0f;
  for (std::size_t c = 0; c < channels_; ++c) {
    auto& buffer = buffers_[c];
    for (std::size_t f = 0; f < frames; ++f) {
      const float v = platform::to_float(block[f * channels_ + c]);
      const float magnitude = std::fabs(v);
      if (magnitude > peak) peak = magnitude;  // NaN never compares greater
      buffer.push_back(v);
    }
  }
  after_block(peak, frames);
}

template void MicCallback::on_block(std::span<const float>);
template void MicCallback::on_block(std::span<const std::int16_t>);
template void MicCallback::on_block(std::span<const std::uint16_t>);

void MicCallback::after_block(float peak, std::size_t frames) {
  if (block_size_ == 0) {
    block_size_ = frames;
    log::info(kTarget, "Detected block size: {}", frames);
  }
  if (peak < kSilencePeak) {
    const std::uint64_t old = silent_frames_.fetch_add(frames);
    if (old + frames >= (kSilentCallbackLimit + 2) * frames_per_callback_) {
      silent_frames_.store(0);
      event_bus_->publish(services::event_bus::MicrophonePermissionLost{});
      log::warn(kTarget,
                "🔇 Detected prolonged silence - possible permission loss ({} consecutive silent "
                "callbacks)",
                old / frames_per_callback_);
    }
  } else {
    silent_frames_.store(0);
  }
  // Every full chunk is taken, not one per callback: blocks larger than a chunk would otherwise
  // pile up without bound.
  while (buffers_[0].size() >= input_chunk_) process_mic_input();
}

void MicCallback::process_mic_input() {
  for (std::size_t c = 0; c < channels_; ++c) {
    auto& buffer = buffers_[c];
    std::copy_n(buffer.begin(), input_chunk_, pass_blocks_[c].begin());
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(input_chunk_));
  }
  std::span<const float> mono = pass_blocks_[0];
  if (channels_ >= 2) {
    if (g_downmix_warned.first()) {
      log::error(kTarget, "Warning: input had {} channels; downmixing to mono", channels_);
    }
    downmix_into(pass_blocks_, mono_);
    mono = mono_;
  }
  auto produced = resampler_->process(mono, output_);
  if (!produced) {
    if (auto n = g_resampler_errors.record()) {
      log::error(kTarget, "Mic resampler error (occurrence {}): {}", *n, produced.error());
    }
    return;
  }
  if (produced.value() == 0) return;
  auto sent = mic_tx_->try_send(std::span<const float>(output_).first(produced.value()));
  if (!sent && send_failed_.first()) {
    log::warn(kTarget, "❌ Failed to send mic audio chunk: {} (chunk size: {})",
              send_error_text(sent.error()), produced.value());
    if (sent.error() == ChunkSendError::Closed) {
      log::error(kTarget, "🔧 MIC CHANNEL RECEIVER DROPPED - mic_rx was dropped!");
    }
  }
}

}  // namespace desktop::audio::manager::microphone
