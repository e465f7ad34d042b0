// The audio device layer over PulseAudio (also PipeWire's pulse server): sources that are not
// monitors are the inputs, the default sink's monitor source is the loopback of the default
// output, streams run on libpulse's threaded main loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/audio_device.h"

namespace desktop::platform::linux {

// Prefix of every device id of this back end: "pulse:<source or sink name>".
inline constexpr std::string_view kPulseHostName = "pulse";

// Connects lazily, on the first query, and again after the server connection was lost.
std::shared_ptr<AudioHost> make_pulse_audio_host(std::string client_name = "kestrum");

}  // namespace desktop::platform::linux
