// The audio device layer: input devices, default input and output devices, default
// configurations, input streams (also loopback streams opened on an output device) with data
// and error callbacks, and the mute switch of an input device with change notifications.
//
// Device identifiers are "<host name>:<endpoint id>"; the part after the first colon is what a
// SourceMuteWatcher binds to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.h"

namespace desktop::platform {

// The longest block an input stream hands its data callback at once (after a stall the device
// layer may have this much waiting), so a callback can size its buffers for it up front.
inline constexpr std::uint32_t kMaxInputBlockMillis = 200;

enum class SampleFormat : std::uint8_t {
  I8,
  I16,
  I24,
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  DsdU8,
  DsdU16,
  DsdU32,
};

// Short name as log lines show it ("F32", "I16", ...).
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

// One callback per sample type; the variant chosen decides the stream's sample format. Blocks
// are interleaved. Callbacks run on the layer's stream thread and must not block.
using I16DataCallback = std::function<void(std::span<const std::int16_t>)>;
using U16DataCallback = std::function<void(std::span<const std::uint16_t>)>;
using F32DataCallback = std::function<void(std::span<const float>)>;
using DataCallback = std::variant<I16DataCallback, U16DataCallback, F32DataCallback>;
using ErrorCallback = std::function<void(std::string_view)>;

// Nominal full scale ±1.0 for every supported sample type.
inline float to_float(float s) {
  return s;
}
inline float to_float(std::int16_t s) {
  return float(s) / 32768.0f;
}
inline float to_float(std::uint16_t s) {
  return float(s) / 32768.0f - 1.0f;
}

// Wraps `f`, callable with a span of every supported sample type, in the variant for `format`;
// nothing for a format the layer cannot deliver.
template <class F>
std::optional<DataCallback> make_data_callback(SampleFormat format, F f) {
  switch (format) {
    case SampleFormat::I16:
      return DataCallback(I16DataCallback(std::move(f)));
    case SampleFormat::U16:
      return DataCallback(U16DataCallback(std::move(f)));
    case SampleFormat::F32:
      return DataCallback(F32DataCallback(std::move(f)));
    default:
      return std::nullopt;
  }
}

// A built stream. Dropping it stops the device stream; no callback runs after the destructor
// returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // "<host name>:<endpoint id>".
  virtual Result<std::string> id() const = 0;
  virtual Result<std::string> name() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  virtual Result<StreamConfig> default_output_config() const = 0;
  // On an output device this captures what the device plays (loopback). The stream uses the
  // layer's default buffer size.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(std::uint32_t sample_rate,
                                                                  std::uint16_t channels,
                                                                  DataCallback data,
                                                                  ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

// Watches the mute switch of one input endpoint. Owned and driven by one thread; the change
// callback may run on any thread and only ever receives the current mute flag.
class SourceMuteWatcher {
 public:
  using ChangeCallback = std::function<void(bool muted)>;
  virtual ~SourceMuteWatcher() = default;
  // Releases any previous binding, binds to the endpoint (the default input when absent),
  // subscribes to its changes and returns its current mute flag.
  virtual Result<bool> attach(const std::optional<std::string>& endpoint_id,
                              ChangeCallback on_change) = 0;
  virtual void detach() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The prefix of every device id of this host.
  virtual std::string_view name() const = 0;
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  virtual Result<std::vector<DevicePtr>> input_devices() = 0;
  virtual Result<std::unique_ptr<SourceMuteWatcher>> create_mute_watcher() = 0;
  // Counts the server connections made again after one was lost: when it moves, every stream
  // opened before is gone. Never blocks.
  virtual std::uint64_t server_generation() const { return 0; }
  // Follows the server's notices that the default output may have changed, where the host has
  // them; may block. True while they are followed (a call then returns at once); false: the
  // caller asks default_output_device() now and then instead.
  virtual bool watch_output_changes() { return false; }
  // Counts those notices, and a loss of the watch. Never blocks.
  virtual std::uint64_t output_changes() const { return 0; }
  // Calls `wake` after each count, on the host's own thread, until another one (or none) is set:
  // a consumer parked between looks hears of a change at once. `wake` must not block.
  virtual void wake_on_output_change(std::function<void()> wake) { (void)wake; }
};

// "<host>:<endpoint>" and its inverse (the whole id when it has no colon).
std::string make_device_id(std::string_view host, std::string_view endpoint);
std::string_view endpoint_of_device_id(std::string_view device_id);

}  // namespace desktop::platform
