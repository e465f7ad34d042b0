// The mute endpoint over the audio device layer's mute watcher (PulseAudio source mute).
#pragma once

#include <memory>

#include "audio/manager/os_mute/monitor.h"
#include "platform/audio_device.h"

namespace desktop::audio::manager::os_mute {

std::shared_ptr<MuteEndpointFactory> platform_mute_endpoint_factory(
    std::shared_ptr<platform::AudioHost> host);

}  // namespace desktop::audio::manager::os_mute
