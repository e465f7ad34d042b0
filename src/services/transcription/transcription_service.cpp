/*
 * Gives transcription modes and client errors their text. Both error texts come from one table
 * indexed by the error kind: display fills the payload into a sentence, debug puts it in quoted
 * form after the variant's name.
 */
#include "services/transcription/transcription_service.h"

#include <array>
#include <fmt/format.h>

#include "runtime/debug_text.h"

namespace desktop::services::transcription {

namespace {

struct KindText {
  std::string_view name;
  std::string_view display;  // "{}" where the payload goes
};

// The kind's numeric value is the index, so the rows must keep the order of the Kind enumerators;
// a new kind needs its row at the same place and a larger array size.
constexpr std::array<KindText, 9> kKinds = {{
    {"AlreadyRunning", "Transcription client is already running"},
    {"NotInitialized", "Transcription client is not initialized"},
    {"ConnectionFailed", "Failed to connect to Deepgram: {}"},
    {"AudioSendFailed", "Failed to send audio: {}"},
    {"AuthTokenFailed", "Failed to fetch auth token: {}"},
    {"InvalidConfig", "Invalid configuration: {}"},
    {"ReconnectionFailed", "Reconnection failed: {}"},
    {"Timeout", "Timeout: {}"},
    {"Internal", "Internal error: {}"},
}};

// Must agree with the table: the kinds named here are those whose display text has no "{}".
bool has_payload(TranscriptionClientError::Kind k) {
  return k != TranscriptionClientError::Kind::AlreadyRunning &&
         k != TranscriptionClientError::Kind::NotInitialized;
}

}  // namespace

std::string_view mode_name(TranscriptionMode mode) {
  switch (mode) {
    case TranscriptionMode::Notes:
      return "notes";
    case TranscriptionMode::Chat:
      return "chat";
    case TranscriptionMode::Voice:
      return "voice";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "notes";
}

std::string TranscriptionClientError::display() const {
  const auto& k = kKinds[static_cast<std::size_t>(kind_)];
  if (!has_payload(kind_)) return std::string(k.display);
  // The template is chosen at run time, so fmt cannot check it while compiling. The payload is an
  // argument, so braces in it are printed as they are: Timeout with "5 s" gives "Timeout: 5 s".
  return fmt::format(fmt::runtime(k.display), text_);
}

std::string TranscriptionClientError::debug() const {
  const auto& k = kKinds[static_cast<std::size_t>(kind_)];
  if (!has_payload(kind_)) return std::string(k.name);
  return fmt::format("{}({})", k.name, runtime::debug_quoted(text_));
}

}  // namespace desktop::services::transcription
