#include "audio/system_audio.h"

#include <algorithm>

#include "audio/manager/microphone/callback.h"
#include "runtime/log.h"

namespace desktop::audio {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::system_audio";
constexpr std::string_view kSourceTarget = "desktop_lib::audio::source::windows";

using manager::microphone::to_float;

}  // namespace

void SampleFifo::push(float sample) {
  if (size_ == data_.size()) {
    std::vector<float> grown(data_.size() * 2);
    const std::size_t n = pop_into(grown);
    data_.swap(grown);
    head_ = 0;
    size_ = n;
  }
  data_[(head_ + size_) % data_.size()] = sample;
  ++size_;
}

std::size_t SampleFifo::pop_into(std::span<float> out) {
  const std::size_t n = std::min(out.size(), size_);
  const std::size_t first = std::min(n, data_.size() - head_);
  std::copy_n(data_.begin() + std::ptrdiff_t(head_), first, out.begin());
  std::copy_n(data_.begin(), n - first, out.begin() + std::ptrdiff_t(first));
  head_ = (head_ + n) % data_.size();
  size_ -= n;
  return n;
}

template <class T>
void append_mono(SampleFifo& fifo, std::span<const T> block, std::uint16_t channels) {
  if (channels <= 1) {
    for (T s : block) fifo.push(to_float(s));
    return;
  }
  for (std::size_t i = 0; i < block.size(); i += channels) {
    const std::size_t end = std::min(block.size(), i + channels);
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j) sum += to_float(block[j]);
    fifo.push(sum / float(channels));
  }
}

template void append_mono(SampleFifo&, std::span<const float>, std::uint16_t);
template void append_mono(SampleFifo&, std::span<const std::int16_t>, std::uint16_t);
template void append_mono(SampleFifo&, std::span<const std::uint16_t>, std::uint16_t);

Result<std::unique_ptr<SystemAudioSource>, AudioError> SystemAudioSource::start(
    platform::AudioHost& host, std::uint32_t process_id) {
  log::info(kSourceTarget, "Starting Windows system audio capture for PID: {}", process_id);
  auto device = host.default_output_device();
  if (!device) return Err(AudioError(AudioError::DeviceNotFound{}));
  log::info(kSourceTarget, "Using audio device: {}", device->name().value_or("Unknown"));
  auto config = device->default_output_config();
  if (!config) return Err(AudioError(AudioError::ConfigNotSupported{}));
  const platform::StreamConfig cfg = config.value();
  log::info(kSourceTarget, "Audio config - Sample rate: {}Hz, Channels: {}, Format: {}",
            cfg.sample_rate, cfg.channels, platform::sample_format_name(cfg.sample_format));

  auto shared = std::make_shared<Shared>(std::size_t(cfg.sample_rate) * 5);
  const std::uint16_t channels = cfg.channels;
  auto appender = [shared, channels](auto block) {
    if (!shared->running.load(std::memory_order_acquire)) return;
    std::lock_guard lock(shared->mutex);
    append_mono(shared->buffer, block, channels);
  };
  platform::DataCallback data;
  switch (cfg.sample_format) {
    case platform::SampleFormat::I16:
      data = platform::I16DataCallback(appender);
      break;
    case platform::SampleFormat::U16:
      data = platform::U16DataCallback(appender);
      break;
    case platform::SampleFormat::F32:
      data = platform::F32DataCallback(appender);
      break;
    default:
      return Err(AudioError(AudioError::ConfigNotSupported{}));
  }
  auto on_error = [](std::string_view e) {
    log::error(kSourceTarget, "Audio stream error: {}", e);
  };
  auto stream =
      device->build_input_stream(cfg.sample_rate, cfg.channels, std::move(data), on_error);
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
  return source;
}

SystemAudioSource::~SystemAudioSource() {
  if (shared_->running.exchange(false)) {
    log::info(kSourceTarget, "Stopping Windows system audio capture");
  }
  stream_.reset();
}

std::size_t SystemAudioSource::read_samples(std::span<float> out) {
  if (out.empty() || !shared_->running.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->buffer.pop_into(out);
}

std::size_t SystemAudioSource::available() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->buffer.size();
}

Result<std::unique_ptr<SystemAudioSource>, AudioError> create_system_audio_source(
    platform::AudioHost& host, std::uint32_t process_id) {
  log::info(kTarget, "Creating new system audio source");
  return SystemAudioSource::start(host, process_id);
}

}  // namespace desktop::audio
