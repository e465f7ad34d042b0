// The chat-mode processor: microphone chunks go to the transcription client as they come, one
// channel, without echo cancellation or monitoring.
#pragma once

#include <memory>
#include <boost/asio/awaitable.hpp>

#include "audio/chunk_queue.h"

namespace desktop::services::transcription {
class TranscriptionService;
}

namespace desktop::audio::manager {

// Sends every non-empty chunk until `mic_rx` closes; the chunks still queued then go first.
boost::asio::awaitable<void> run_chat_processor(
    ChunkReceiver mic_rx,
    std::shared_ptr<services::transcription::TranscriptionService> transcription);

}  // namespace desktop::audio::manager
