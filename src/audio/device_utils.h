// Device classification by name, the echo-cancellation route of the default output, and the
// kinds of audio capture failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/audio_device.h"
#include "records/app_event.h"

namespace desktop::audio {

enum class DeviceKind { Usb, Bluetooth, BuiltIn, Virtual, Unknown };
std::string_view device_kind_text(DeviceKind kind);  // "USB", "Bluetooth", "Built-in", ...

DeviceKind classify_device_kind(std::string_view device_name);

struct OutputRoute {
  bool acoustic_path;
  std::string_view label;  // "speakers", "wireless earbuds", "headset"
};
OutputRoute classify_output_route(std::string_view output_name);

struct AecRoute {
  enum class Kind { ForcedOff, Bypassed, Active };
  Kind kind = Kind::Active;
  std::string_view route;  // empty for ForcedOff

  static AecRoute forced_off() { return {Kind::ForcedOff, {}}; }
  static AecRoute bypassed(std::string_view route) { return {Kind::Bypassed, route}; }
  static AecRoute active(std::string_view route) { return {Kind::Active, route}; }
  bool operator==(const AecRoute&) const = default;
};
// ForcedOff, Bypassed { route: "headset" }, Active { route: "speakers" }
std::string debug_text(const AecRoute& route);

// Whether a value of KESTRUM_DISABLE_AEC switches echo cancellation off: exactly "1" once white
// space at both ends is removed.
bool aec_disabled_by(std::optional<std::string_view> value);

std::optional<std::string> default_output_device_name(platform::AudioHost& host);
// Decided when the processor starts (logged), and again every 5 s (logged only on change).
AecRoute decide_aec_route(platform::AudioHost& host);
AecRoute recheck_aec_route(platform::AudioHost& host, const AecRoute& in_force);

void log_input_devices(const records::DeviceInfo& default_device,
                       const std::vector<records::DeviceInfo>& devices);

class AudioError {
 public:
  struct NoInputDevice {};
  struct NoOutputDevice {};
  struct SetupFailed {
    std::uint32_t code;
    std::string detail;
  };
  struct StreamError {
    std::string text;
  };
  struct DeviceNotFound {};
  struct ConfigNotSupported {};
  struct StreamCreationFailed {
    std::string text;
  };
  struct PermissionDenied {};
  using Value =
      std::variant<NoInputDevice, NoOutputDevice, SetupFailed, StreamError, DeviceNotFound,
                   ConfigNotSupported, StreamCreationFailed, PermissionDenied>;

  AudioError(Value value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Value& value() const { return value_; }
  std::string to_string() const;  // the display form, for logs
  std::string user_message() const;
  std::string_view error_type() const;
  std::string debug_text() const;
  // The SetupFailed code, for AudioCaptureError.
  std::optional<std::uint32_t> error_code() const;

 private:
  Value value_;
};

}  // namespace desktop::audio
