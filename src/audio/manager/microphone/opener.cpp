/*
 * Lists input devices, opens one by its id, and decides which one to try: the first that opens
 * when a capture starts, or one picked by target when it restarts. An entry is a snapshot of
 * strings, not a handle, so open_input looks the id up afresh and can find the device gone. Both
 * the fallback and the restart choice lean on the default coming first in the list.
 * choose_restart_device opens nothing; it only hands back the pick.
 */
#include "audio/manager/microphone/opener.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/log.h"

namespace desktop::audio::manager::microphone {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::microphone::opener";

}  // namespace

// A default device whose id can't be read leaves `default_id` empty: the inputs are still listed,
// with none marked default. Devices lacking a readable id or name are skipped, and a failed
// listing gives an empty list.
std::vector<InputDeviceEntry> DeviceMicrophoneOpener::enumerate_inputs() {
  std::optional<std::string> default_id;
  if (auto device = host_->default_input_device()) {
    if (auto id = device->id()) default_id = std::move(id).value();
  }
  auto devices = host_->input_devices();
  if (!devices) return {};
  std::vector<InputDeviceEntry> entries;
  for (const auto& device : devices.value()) {
    auto id = device->id();
    if (!id) continue;
    auto name = device->name();
    if (!name) continue;
    const bool is_default = default_id && *default_id == id.value();
    entries.push_back({std::move(id).value(), std::move(name).value(), is_default});
  }
  // Stable, so the remaining inputs keep the host's order and are tried in it.
  std::stable_partition(entries.begin(), entries.end(),
                        [](const InputDeviceEntry& e) { return e.is_default; });
  return entries;
}

Result<MicrophoneStream> DeviceMicrophoneOpener::open_input(
    const InputDeviceEntry* entry, std::shared_ptr<services::event_bus::EventBus> event_bus,
    ChunkSenderPtr mic_tx) {
  platform::DevicePtr device;
  if (entry) {
    auto devices = host_->input_devices();
    if (!devices) return Err("input device enumeration failed: " + devices.error());
    for (const auto& candidate : devices.value()) {
      auto id = candidate->id();
      // Matched by id because display names can repeat.
      if (id && id.value() == entry->id) {
        device = candidate;
        break;
      }
    }
    if (!device) return Err(fmt::format("device \"{}\" is no longer present", entry->name));
  } else {
    device = host_->default_input_device();
    if (!device) return Err(std::string("No default input device"));
  }
  auto active = std::make_shared<std::atomic<bool>>(true);
  return MicrophoneStream::open(*device, std::move(event_bus), std::move(mic_tx), active);
}

Result<OpenedMicrophone> open_microphone_with_fallback(
    MicrophoneOpener& opener, std::shared_ptr<services::event_bus::EventBus> event_bus,
    const ChunkSenderPtr& mic_tx) {
  const auto entries = opener.enumerate_inputs();
  // Empty may also mean that the listing failed, so the default is still worth a try. The result
  // then carries no entry.
  if (entries.empty()) {
    log::warn(kTarget, "🎤 No input devices enumerated; trying the system default");
    auto stream = opener.open_input(nullptr, std::move(event_bus), mic_tx);
    if (!stream) return Err(std::move(stream).error());
    return OpenedMicrophone{std::nullopt, std::move(stream).value()};
  }
  std::vector<std::string> failures;
  for (const auto& entry : entries) {
    // `event_bus` is copied here, not moved as above, since a later entry may need it again.
    auto stream = opener.open_input(&entry, event_bus, mic_tx);
    if (stream) {
      if (!entry.is_default) {
        log::warn(kTarget, "🎤 Default input failed to open; capturing from fallback device \"{}\"",
                  entry.name);
      }
      return OpenedMicrophone{entry, std::move(stream).value()};
    }
    log::error(kTarget, "❌ Input device \"{}\"{} failed to open: {}", entry.name,
               entry.is_default ? " [default]" : "", stream.error());
    failures.push_back(fmt::format("{}: {}", entry.name, stream.error()));
  }
  return Err(fmt::format("no input device could be opened ({} tried): {}", entries.size(),
                         fmt::join(failures, "; ")));
}

std::string_view restart_target_name(MicRestartTarget target) {
  switch (target) {
    case MicRestartTarget::DefaultDevice:
      return "DefaultDevice";
    case MicRestartTarget::SameDevice:
      return "SameDevice";
    case MicRestartTarget::NextDevice:
      return "NextDevice";
  }
  return "DefaultDevice";
}

// A choice of none means the system default, and `reset_tried` tells the caller that the tried
// list starts over. For NextDevice with entries A, B, C, current A and tried B, the pick is C
// without a reset; once B and C are both tried, it is A, the front, with a reset.
RestartChoice choose_restart_device(MicRestartTarget target,
                                    const std::vector<InputDeviceEntry>& entries,
                                    const std::vector<std::string>& tried,
                                    const std::optional<InputDeviceEntry>& current) {
  switch (target) {
    case MicRestartTarget::DefaultDevice: {
      auto it = std::find_if(entries.begin(), entries.end(),
                             [](const InputDeviceEntry& e) { return e.is_default; });
      return {it == entries.end() ? std::nullopt : std::optional(*it), true};
    }
    case MicRestartTarget::SameDevice:
      // Not checked against `entries`: a device that has gone shows up as an error from
      // DeviceMicrophoneOpener::open_input.
      return {current, false};
    case MicRestartTarget::NextDevice: {
      auto excluded = [&](const InputDeviceEntry& e) {
        return (current && e.id == current->id) ||
               std::find(tried.begin(), tried.end(), e.id) != tried.end();
      };
      auto it = std::find_if_not(entries.begin(), entries.end(), excluded);
      if (it != entries.end()) return {*it, false};
      return {entries.empty() ? std::nullopt : std::optional(entries.front()), true};
    }
  }
  return {std::nullopt, true};
}

}  // namespace desktop::audio::manager::microphone
