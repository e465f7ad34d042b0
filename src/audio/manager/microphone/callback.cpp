/*
 * Turns interleaved device blocks into resampled mono chunks on the queue. A block is split into
 * one buffer per channel, its peak moves the silence count, and full resampler inputs are then cut
 * off the buffers, mixed to one channel, resampled and sent; the rest waits for the next block.
 * Problems met on the way leave through the same sender as notices. The occurrence counters are
 * shared across streams, while the buffers and the silence count belong to one stream.
 */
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
// A silent microphone reports every 1.02 s: the line at the 1st, 2nd, 4th, … report of a session.
runtime::OccurrenceCounter g_silence_reports;
// reset_occurrence_counters() leaves this one alone, so the downmix warning comes once per
// process, not once per session.
runtime::OnceLatch g_downmix_warned;

}  // namespace

void reset_occurrence_counters() {
  g_resampler_errors.reset();
  g_silence_reports.reset();
}

namespace {
// The text is copied into the notice's own array and cut to one byte less than its size, so a long
// error loses its tail and the notice does not depend on the caller's string.
void post(ChunkSender& tx, ChunkNotice::Kind kind, std::uint64_t value,
          std::string_view text = {}) {
  ChunkNotice notice;
  notice.kind = kind;
  notice.value = value;
  const std::size_t n = std::min(text.size(), sizeof notice.text - 1);
  std::copy_n(text.data(), n, notice.text);
  (void)tx.post_notice(notice);  // a notice that finds no room is lost, as a dropped log line
}
}  // namespace

void report_notice(const ChunkNotice& notice, services::event_bus::EventBus& event_bus) {
  switch (notice.kind) {
    case ChunkNotice::Kind::BlockSize:
      log::info(kTarget, "Detected block size: {}", notice.value);
      break;
    case ChunkNotice::Kind::Silence:
      event_bus.publish(records::MicrophonePermissionLost{});
      if (g_silence_reports.record())
        log::warn(kTarget,
                  "🔇 Detected prolonged silence - possible permission loss ({} consecutive "
                  "silent callbacks)",
                  notice.value);
      break;
    case ChunkNotice::Kind::Downmix:
      log::error(kTarget, "Warning: input had {} channels; downmixing to mono", notice.value);
      break;
    case ChunkNotice::Kind::ResamplerError:
      log::error(kTarget, "Mic resampler error (occurrence {}): {}", notice.value, notice.text);
      break;
    case ChunkNotice::Kind::SendFailed:
      log::warn(kTarget, "❌ Failed to send mic audio chunk: {} (chunk size: {})",
                send_error_text(notice.send_error), notice.value);
      break;
  }
}

// The initializers run in the header's field order: `channels_` and `resampler_` come first
// because the sizes after them read those members, the `resampler` argument being empty once moved
// from. `channels_` is at least 1, since on_block divides by it.
MicCallback::MicCallback(ChunkSenderPtr mic_tx, std::shared_ptr<std::atomic<bool>> active,
                         std::uint16_t channels, std::unique_ptr<FftResampler> resampler,
                         std::uint32_t sample_rate)
    : mic_tx_(std::move(mic_tx)),
      active_(std::move(active)),
      channels_(std::max<std::uint16_t>(channels, 1)),
      resampler_(std::move(resampler)),
      input_chunk_(resampler_->input_frames_next()),
      buffers_(channels_),
      pass_blocks_(channels_),
      output_(resampler_->output_frames_max()),
      frames_per_callback_(std::max<std::uint64_t>(sample_rate / kCallbacksPerSecond, 1)) {
  // Room for what a chunk leaves over plus the longest block the device delivers (after a
  // stall), so buffering never reallocates on the audio thread.
  const std::size_t longest_block =
      std::size_t(sample_rate) * platform::kMaxInputBlockMillis / 1000 + 1;
  for (auto& b : buffers_) b.reserve(input_chunk_ + longest_block);
  for (auto& b : pass_blocks_) b.resize(input_chunk_);
  mono_.reserve(input_chunk_);
}

template <class T>
void MicCallback::on_block(std::span<const T> block) {
  if (!active_->load(std::memory_order_acquire)) return;
  // Integer division drops a trailing partial frame: 5 stereo samples give 2 frames. Each channel
  // gets the same number of samples, which is why after_block tests only the first buffer.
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
    post(*mic_tx_, ChunkNotice::Kind::BlockSize, frames);
  }
  if (peak < kSilencePeak) {
    // Frames are counted, not calls. At 48000 Hz a callback is 480 frames and the limit 102 × 480
    // = 48960; with 480-frame blocks the 102nd silent one reaches it and reports 101, the count
    // before that block.
    const std::uint64_t old = silent_frames_.fetch_add(frames);
    if (old + frames >= (kSilentCallbackLimit + 2) * frames_per_callback_) {
      silent_frames_.store(0);
      post(*mic_tx_, ChunkNotice::Kind::Silence, old / frames_per_callback_);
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
    // erase keeps the capacity, so the room reserved in the constructor lasts. The chunk is gone
    // before resampling, so a failed pass drops it and the loop in after_block still ends.
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(input_chunk_));
  }
  std::span<const float> mono = pass_blocks_[0];
  if (channels_ >= 2) {
    if (g_downmix_warned.first()) post(*mic_tx_, ChunkNotice::Kind::Downmix, channels_);
    downmix_into(pass_blocks_, mono_);
    mono = mono_;
  }
  auto produced = resampler_->process(mono, output_);
  if (!produced) {
    if (auto n = g_resampler_errors.record())
      post(*mic_tx_, ChunkNotice::Kind::ResamplerError, *n, produced.error());
    return;
  }
  if (produced.value() == 0) return;
  auto sent = mic_tx_->try_send(std::span<const float>(output_).first(produced.value()));
  // A closed queue has nobody left to tell.
  if (!sent && sent.error() != ChunkSendError::Closed && send_failed_.first()) {
    // The Closed test stands before first(), so a closed queue does not use up the stream's single
    // report. post() has no parameter for the send error, hence the notice built by hand.
    ChunkNotice notice;
    notice.kind = ChunkNotice::Kind::SendFailed;
    notice.value = produced.value();
    notice.send_error = sent.error();
    (void)mic_tx_->post_notice(notice);
  }
}

}  // namespace desktop::audio::manager::microphone
