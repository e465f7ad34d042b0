/*
 * Captures what the default output device plays and hands it to a poller as mono samples. The
 * stream's callback mixes each block down and pushes it into a lock-free ring, then rings the
 * wake-up if the poller's request is met. The poller asks with wake_when(), sleeps only if that
 * returns true, and drains with read_samples(). The callbacks and the source share ownership of
 * the ring and flags, so these outlive whichever side goes first.
 */
#include "audio/system_audio.h"

#include <algorithm>

#include "audio/wakeup.h"
#include "runtime/log.h"

namespace desktop::audio {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::system_audio";
constexpr std::string_view kSourceTarget = "desktop_lib::audio::source::windows";

}  // namespace

// The two counters run on past the capacity, so their difference is the fill and only the index is
// reduced. With capacity 4, head 3 and tail 7 the ring is full and the sample is dropped.
bool SampleFifo::push(float sample) {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) == data_.size()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  data_[tail % data_.size()] = sample;
  // The release publishes the sample just stored; the consumer's acquire of the tail then sees it.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

// Copies in up to two runs, to the end of the storage and then from its start. Capacity 5, head 8,
// tail 12 and room for 4 give two samples from index 3 and two from index 0.
std::size_t SampleFifo::pop_into(std::span<float> out) {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t n = std::min(out.size(), tail_.load(std::memory_order_acquire) - head);
  const std::size_t start = head % data_.size();
  const std::size_t first = std::min(n, data_.size() - start);
  std::copy_n(data_.begin() + std::ptrdiff_t(start), first, out.begin());
  std::copy_n(data_.begin(), n - first, out.begin() + std::ptrdiff_t(first));
  // Stored after the copies, so the producer cannot overwrite samples still being read.
  head_.store(head + n, std::memory_order_release);
  return n;
}

// The head is loaded first: a tail read later is never behind it, so the difference cannot
// underflow.
std::size_t SampleFifo::size() const {
  const std::size_t head = head_.load(std::memory_order_acquire);
  return tail_.load(std::memory_order_acquire) - head;
}

void SystemAudioSource::Shared::appended() {
  if (!wakeup) return;
  // Pairs with the fence in wake_when(): either this sees the request or that sees the samples.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // kNotWaiting is the largest size_t, which no fill reaches, so this also returns when nothing
  // was asked.
  if (buffer.size() < wake_at.load(std::memory_order_relaxed)) return;
  // The exchange consumes the request, so one request rings once however many blocks follow.
  if (wake_at.exchange(kNotWaiting) != kNotWaiting) wakeup->notify();
}

// The flag is set before the ring, so a woken poller finds it. It rings whether or not samples
// were asked for.
void SystemAudioSource::Shared::note_failure() {
  failed.store(true, std::memory_order_release);
  if (wakeup) wakeup->notify();
}

// The request is stored before the fill is checked; the other order could miss a block landing in
// between and leave the poller asleep.
bool SystemAudioSource::wake_when(std::size_t samples) {
  shared_->wake_at.store(samples, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (available() < samples) return true;
  // The callback may already have taken the request, so a ring can still arrive after false.
  shared_->wake_at.store(Shared::kNotWaiting, std::memory_order_relaxed);
  return false;
}

template <class T>
void append_mono(SampleFifo& fifo, std::span<const T> block, std::uint16_t channels) {
  // Also catches a count of 0, with which the loop below would never advance.
  if (channels <= 1) {
    for (T s : block) fifo.push(platform::to_float(s));
    return;
  }
  for (std::size_t i = 0; i < block.size(); i += channels) {
    const std::size_t end = std::min(block.size(), i + channels);
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j) sum += platform::to_float(block[j]);
    fifo.push(sum / float(channels));
  }
}

// The template's body is visible only in this file, so other files can link just these three
// sample types.
template void append_mono(SampleFifo&, std::span<const float>, std::uint16_t);
template void append_mono(SampleFifo&, std::span<const std::int16_t>, std::uint16_t);
template void append_mono(SampleFifo&, std::span<const std::uint16_t>, std::uint16_t);

Result<std::unique_ptr<SystemAudioSource>, AudioError> SystemAudioSource::start(
    platform::AudioHost& host, std::uint32_t process_id, std::shared_ptr<const Wakeup> wakeup) {
  log::info(kSourceTarget, "Starting Windows system audio capture for PID: {}", process_id);
  auto device = host.default_output_device();
  if (!device) return Err(AudioError(AudioError::DeviceNotFound{}));
  log::info(kSourceTarget, "Using audio device: {}", device->name().value_or("Unknown"));
  auto config = device->default_output_config();
  if (!config) return Err(AudioError(AudioError::ConfigNotSupported{}));
  const platform::StreamConfig cfg = config.value();
  log::info(kSourceTarget, "Audio config - Sample rate: {}Hz, Channels: {}, Format: {}",
            cfg.sample_rate, cfg.channels, platform::sample_format_name(cfg.sample_format));

  // Five seconds of mono: 48000 Hz gives room for 240000 samples.
  auto shared = std::make_shared<Shared>(std::size_t(cfg.sample_rate) * 5);
  // Set before the stream exists, because its callbacks read the pointer without synchronisation.
  shared->wakeup = std::move(wakeup);
  const std::uint16_t channels = cfg.channels;
  // Runs on the stream thread: no lock, no allocation; a full buffer drops and counts.
  auto appender = [shared, channels](auto block) {
    if (!shared->running.load(std::memory_order_acquire)) return;
    append_mono(shared->buffer, block, channels);
    shared->appended();
  };
  auto data = platform::make_data_callback(cfg.sample_format, appender);
  if (!data) return Err(AudioError(AudioError::ConfigNotSupported{}));
  auto on_error = [shared](std::string_view e) {
    log::error(kSourceTarget, "Audio stream error: {}", e);
    shared->note_failure();
  };
  auto stream =
      device->build_input_stream(cfg.sample_rate, cfg.channels, std::move(*data), on_error);
  if (!stream) {
    return Err(AudioError(AudioError::StreamCreationFailed{std::move(stream).error()}));
  }
  if (auto played = stream.value()->play(); !played) {
    return Err(AudioError(AudioError::StreamCreationFailed{std::move(played).error()}));
  }
  log::info(kSourceTarget, "Windows system audio capture started successfully");
  auto source =
      std::unique_ptr<SystemAudioSource>(new SystemAudioSource(std::move(shared), cfg.sample_rate));
  source->stream_ = std::move(stream).value();
  source->device_id_ = device->id().value_or("");
  return source;
}

// The flag goes down first, so a callback that starts during the teardown discards its block.
SystemAudioSource::~SystemAudioSource() {
  if (shared_->running.exchange(false)) {
    log::info(kSourceTarget, "Stopping Windows system audio capture");
  }
  stream_.reset();
}

std::size_t SystemAudioSource::read_samples(std::span<float> out) {
  if (out.empty() || !shared_->running.load(std::memory_order_acquire)) return 0;
  return shared_->buffer.pop_into(out);
}

std::size_t SystemAudioSource::available() const {
  return shared_->buffer.size();
}

Result<std::unique_ptr<SystemAudioSource>, AudioError> create_system_audio_source(
    platform::AudioHost& host, std::uint32_t process_id, std::shared_ptr<const Wakeup> wakeup) {
  log::info(kTarget, "Creating new system audio source");
  return SystemAudioSource::start(host, process_id, std::move(wakeup));
}

}  // namespace desktop::audio
