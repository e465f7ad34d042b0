// The audio device layer over PulseAudio (also PipeWire's pulse server): sources that are not
// monitors are the inputs, the default sink's monitor source is the loopback of the default
// output, streams run on libpulse's threaded main loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio_device.h"

namespace desktop::platform::linux {

// Prefix of every device id of this back end: "pulse:<source or sink name>".
inline constexpr std::string_view kPulseHostName = "pulse";

struct PulseOptions {
  // Limit of a connect and of each server round trip: a server that stops answering (frozen,
  // overloaded) turns into an error instead of a hang.
  std::chrono::milliseconds timeout{3000};
  // The mute watcher's reconnect waits: doubled after each failed try, up to the maximum.
  std::chrono::milliseconds reconnect_first{100};
  std::chrono::milliseconds reconnect_max{2000};
};

// Connects lazily, on the first query, and again after the server connection was lost.
std::shared_ptr<AudioHost> make_pulse_audio_host(std::string client_name = "kestrum",
                                                 PulseOptions options = {});

}  // namespace desktop::platform::linux
