// The multichannel processor of a capture session: pairs each microphone chunk with system audio,
// takes the echo out, measures and meters both signals, and hands the interleaved stereo pair to
// the transcription client while this client is the transcriber. On a 5 s tick it applies route
// changes, detects a stalled microphone and runs the 30 s health window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "audio/audio_chunk.h"
#include "audio/chunk_queue.h"
#include "audio/manager/echo_canceller.h"
#include "audio/manager/chunk_signal.h"
#include "audio/manager/gap_keeper.h"
#include "audio/manager/reference_pairing.h"
#include "runtime/task.h"
#include "runtime/throttle.h"

namespace desktop::platform {
class AudioHost;
}
namespace desktop::runtime {
class Runtime;
}
namespace desktop::services::event_bus {
class EventBus;
}
namespace desktop::services::transcription {
class TranscriptionService;
class TranscriptionClientError;
}  // namespace desktop::services::transcription

namespace desktop::records {
class CaptureState;
}  // namespace desktop::records
namespace desktop::audio {
class AudioTape;
}  // namespace desktop::audio

namespace desktop::audio::manager {

// What the session hands the processor beside its queues and services.
struct ProcessorSetup {
  std::shared_ptr<platform::AudioHost> host;  // the route decision and its watcher
  std::shared_ptr<runtime::Clock> clock;
  // A fresh canceller at 16000 Hz; AEC3 when empty.
  std::function<std::unique_ptr<EchoCanceller>()> make_canceller;
  // The diagnostic tape; the run's tape (opened on first use when configured) when unset.
  std::function<AudioTape*()> tape;
};

// The processor's tick: route changes, the stall check, the health window.
inline constexpr auto kProcessorTick = std::chrono::seconds(5);

// Prepares the session's processor (counters reset, tape, route and its watcher, canceller,
// transcription statistics) and spawns it on `runtime`. Never fails.
runtime::JoinHandle<void> spawn_multichannel_processor(
    runtime::Runtime& runtime, ChunkReceiver mic_rx, ChunkReceiver sys_rx,
    std::shared_ptr<services::transcription::TranscriptionService> transcription,
    std::shared_ptr<services::event_bus::EventBus> event_bus,
    std::shared_ptr<records::CaptureState> capture_state, ProcessorSetup setup);

}  // namespace desktop::audio::manager
