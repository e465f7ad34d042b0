/*
 * Guesses from audio device names how the hardware behaves, and puts audio errors into words. The
 * output device's name decides whether echo cancellation runs: decide_aec_route picks the route
 * and logs it, and recheck_aec_route derives it again later and compares it with the one in force.
 * Both share one path, in which an environment switch read once per process overrides the name.
 * Input device names are sorted into kinds only to be logged and to warn of a USB and Bluetooth
 * mix. The AudioError methods each render the same stored variant for a different reader.
 */
#include "audio/device_utils.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "runtime/ascii.h"
#include "runtime/debug_text.h"
#include "runtime/log.h"

namespace desktop::audio {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::device_utils";

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool aec_forced_off() {
  // Read on the first call and kept, so changing the variable while the process runs has no
  // effect.
  static const bool forced = [] {
    const char* value = std::getenv("KESTRUM_DISABLE_AEC");
    return aec_disabled_by(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return forced;
}

// The route together with the output name for the log lines; the name is filled in even when it
// played no part in the choice.
struct Decision {
  AecRoute route;
  std::string shown_name;
};

Decision route_for(platform::AudioHost& host) {
  // Looked up before the switch is tested, so the forced-off log line can still name the output.
  const auto name = default_output_device_name(host);
  const std::string shown = name.value_or("unavailable");
  if (aec_forced_off()) return {AecRoute::forced_off(), shown};
  // Without a name nothing rules out an acoustic path, so cancellation stays on.
  if (!name) return {AecRoute::active("unknown"), shown};
  const OutputRoute r = classify_output_route(*name);
  return {r.acoustic_path ? AecRoute::active(r.label) : AecRoute::bypassed(r.label), shown};
}

}  // namespace

std::string_view device_kind_text(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Usb:
      return "USB";
    case DeviceKind::Bluetooth:
      return "Bluetooth";
    case DeviceKind::BuiltIn:
      return "Built-in";
    case DeviceKind::Virtual:
      return "Virtual";
    case DeviceKind::Unknown:
      break;
  }
  return "Unknown";
}

// The first match wins, so the order of the tests matters: "USB Bluetooth Adapter" is Usb. A name
// that matches nothing is Unknown.
DeviceKind classify_device_kind(std::string_view device_name) {
  const std::string n = runtime::ascii_lower(device_name);
  if (has(n, "usb")) return DeviceKind::Usb;
  // The short form counts only as a separate word next to other words: "BT Headset" matches
  // through its start, while "Subtitle Mic" does not, although it contains the same two letters.
  if (has(n, "bluetooth") || has(n, " bt ") || n.starts_with("bt ") || n.ends_with(" bt")) {
    return DeviceKind::Bluetooth;
  }
  if (has(n, "built-in") || has(n, "macbook") || has(n, "internal")) return DeviceKind::BuiltIn;
  if (has(n, "aggregate") || has(n, "blackhole") || has(n, "soundflower") || has(n, "loopback")) {
    return DeviceKind::Virtual;
  }
  return DeviceKind::Unknown;
}

OutputRoute classify_output_route(std::string_view output_name) {
  const std::string n = runtime::ascii_lower(output_name);
  // Tested before the earbud brands, because a loudspeaker can carry such a brand: "Beats Pill"
  // contains "beats" too, but must keep its acoustic path.
  if (has(n, "speaker") || has(n, "pill")) return {true, "speakers"};
  if (has(n, "airpods") || has(n, "beats")) return {false, "wireless earbuds"};
  if (has(n, "headset") || has(n, "earbud")) return {false, "headset"};
  // An unrecognised output is treated as speakers, so cancellation is bypassed only for names
  // known to be worn on the ear.
  return {true, "speakers"};
}

std::string debug_text(const AecRoute& route) {
  switch (route.kind) {
    case AecRoute::Kind::ForcedOff:
      return "ForcedOff";
    case AecRoute::Kind::Bypassed:
      // Doubled braces are fmt's escape for literal ones; a bypassed headset gives Bypassed {
      // route: "headset" }.
      return fmt::format("Bypassed {{ route: \"{}\" }}", route.route);
    case AecRoute::Kind::Active:
      break;
  }
  return fmt::format("Active {{ route: \"{}\" }}", route.route);
}

// Only "1" with optional whitespace around it disables cancellation: " 1\n" does, "true" and "01"
// do not.
bool aec_disabled_by(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = *value;
  const auto first = v.find_first_not_of(" \t\n\r\f\v");
  // Unset, empty and blank values all leave cancellation on. Returning here also guarantees that
  // the search from the end below finds a character.
  if (first == std::string_view::npos) return false;
  v = v.substr(first, v.find_last_not_of(" \t\n\r\f\v") - first + 1);
  return v == "1";
}

// A missing device and a device whose name can't be read give the same empty answer.
std::optional<std::string> default_output_device_name(platform::AudioHost& host) {
  auto device = host.default_output_device();
  if (!device) return std::nullopt;
  auto name = device->name();
  if (!name) return std::nullopt;
  return std::move(name).value();
}

AecRoute decide_aec_route(platform::AudioHost& host) {
  const Decision d = route_for(host);
  switch (d.route.kind) {
    case AecRoute::Kind::ForcedOff:
      log::warn(kTarget, "🔇 Echo cancellation FORCED OFF by KESTRUM_DISABLE_AEC (output: \"{}\")",
                d.shown_name);
      break;
    case AecRoute::Kind::Bypassed:
      log::info(kTarget, "🔇 Echo cancellation bypassed: output \"{}\" is {}, no acoustic path",
                d.shown_name, d.route.route);
      break;
    case AecRoute::Kind::Active:
      log::info(kTarget, "🔊 Echo cancellation active: output \"{}\" is {}, acoustic path assumed",
                d.shown_name, d.route.route);
      break;
  }
  return d.route;
}

// Returns the fresh route and leaves in_force untouched, so the caller has to keep the result for
// the next comparison. Moving between two outputs with equal routes logs nothing.
AecRoute recheck_aec_route(platform::AudioHost& host, const AecRoute& in_force) {
  const Decision d = route_for(host);
  if (!(d.route == in_force)) {
    log::info(kTarget, "🔀 AEC route changed mid-session: {} -> {} (output: \"{}\")",
              debug_text(in_force), debug_text(d.route), d.shown_name);
  }
  return d.route;
}

void log_input_devices(const records::DeviceInfo& default_device,
                       const std::vector<records::DeviceInfo>& devices) {
  const DeviceKind default_kind = classify_device_kind(default_device.device_name);
  log::info(kTarget, "🎤 Default input device: \"{}\" ({})", default_device.device_name,
            device_kind_text(default_kind));
  // Seeded from the default device, so it counts towards the mix even when the list lacks it.
  bool usb = default_kind == DeviceKind::Usb, bluetooth = default_kind == DeviceKind::Bluetooth;
  for (const auto& d : devices) {
    // Outputs are skipped, so a Bluetooth output beside a USB microphone doesn't raise the warning
    // below.
    if (!d.is_input) continue;
    const DeviceKind kind = classify_device_kind(d.device_name);
    log::info(kTarget, "  📎 Input device: \"{}\" ({}){}", d.device_name, device_kind_text(kind),
              d.is_default ? " [default]" : "");
    usb = usb || kind == DeviceKind::Usb;
    bluetooth = bluetooth || kind == DeviceKind::Bluetooth;
  }
  if (usb && bluetooth) {
    log::warn(
        kTarget,
        "⚠️ Mixed device types detected: USB + Bluetooth devices present. This combination "
        "may cause silent audio stream stalls.");
  }
}

// Each alternative of the variant needs its own branch here and in user_message, since the lambda
// has no return after the last one.
std::string AudioError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoInputDevice>) return "No input device (microphone) found";
        if constexpr (std::is_same_v<T, NoOutputDevice>) return "No output device found";
        if constexpr (std::is_same_v<T, SetupFailed>) {
          return fmt::format("Setup failed (Error #{}): {}", e.code, e.detail);
        }
        if constexpr (std::is_same_v<T, StreamError>) return "Stream error: " + e.text;
        if constexpr (std::is_same_v<T, DeviceNotFound>) return "Audio device not found";
        if constexpr (std::is_same_v<T, ConfigNotSupported>) return "Audio config not supported";
        if constexpr (std::is_same_v<T, StreamCreationFailed>) {
          return "Stream creation failed: " + e.text;
        }
        if constexpr (std::is_same_v<T, PermissionDenied>) return "Audio permission denied";
      },
      value_);
}

// Leaves out the stored detail and stream texts, which to_string and debug_text do show; only the
// setup error number is passed on.
std::string AudioError::user_message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoInputDevice>) {
          return "No microphone detected. Please check your audio settings.";
        }
        if constexpr (std::is_same_v<T, NoOutputDevice>) return "No audio output device detected.";
        if constexpr (std::is_same_v<T, SetupFailed>) {
          return fmt::format("Audio setup failed (Error #{}). Please try again or contact support.",
                             e.code);
        }
        if constexpr (std::is_same_v<T, StreamError>) {
          return "Audio capture error. Please try again.";
        }
        if constexpr (std::is_same_v<T, DeviceNotFound>) return "Audio device not found.";
        if constexpr (std::is_same_v<T, ConfigNotSupported>) {
          return "Audio configuration not supported.";
        }
        if constexpr (std::is_same_v<T, StreamCreationFailed>) {
          return "Failed to create audio stream.";
        }
        if constexpr (std::is_same_v<T, PermissionDenied>) return "Audio permission denied.";
      },
      value_);
}

std::string_view AudioError::error_type() const {
  // Indexed by the variant's position, so the entries must stay in the order of its alternatives;
  // reordering those without this table would mislabel errors.
  static constexpr std::string_view kTypes[] = {
      "no_input_device",  "no_output_device",     "setup_failed",           "stream_error",
      "device_not_found", "config_not_supported", "stream_creation_failed", "permission_denied"};
  return kTypes[value_.index()];
}

std::string AudioError::debug_text() const {
  // Bound to the order of the variant's alternatives in the same way as the table in error_type.
  static constexpr std::string_view kNames[] = {
      "NoInputDevice",  "NoOutputDevice",     "SetupFailed",          "StreamError",
      "DeviceNotFound", "ConfigNotSupported", "StreamCreationFailed", "PermissionDenied"};
  const std::string_view name = kNames[value_.index()];
  // Alternatives that carry data print it, with the text quoted; the others fall through to the
  // bare name.
  if (const auto* e = std::get_if<SetupFailed>(&value_)) {
    return fmt::format("SetupFailed {{ code: {}, detail: {} }}", e->code,
                       runtime::debug_quoted(e->detail));
  }
  if (const auto* e = std::get_if<StreamError>(&value_)) {
    return fmt::format("{}({})", name, runtime::debug_quoted(e->text));
  }
  if (const auto* e = std::get_if<StreamCreationFailed>(&value_)) {
    return fmt::format("{}({})", name, runtime::debug_quoted(e->text));
  }
  return std::string(name);
}

// Empty for everything except SetupFailed, so a caller can tell "no code" from a code of 0.
std::optional<std::uint32_t> AudioError::error_code() const {
  if (const auto* e = std::get_if<SetupFailed>(&value_)) return e->code;
  return std::nullopt;
}

}  // namespace desktop::audio
