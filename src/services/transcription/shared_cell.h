// A value shared between the client, its streaming task and its message handler, behind an
// asynchronous mutex: tasks wait for it, the audio path only try-locks it.
#pragma once

#include "runtime/async_mutex.h"

namespace desktop::services::transcription {

template <class T>
struct SharedCell {
  runtime::AsyncMutex mutex;
  T value{};  // read and written only while `mutex` is held
};

}  // namespace desktop::services::transcription
