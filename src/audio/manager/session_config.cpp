/*
 * Turns a session's mode, token and websocket base address into the settings of the speech
 * connection. Modes are compared as exact strings, so an unknown one falls through to the chat
 * path and the Chat model.
 */
#include "audio/manager/session_config.h"

namespace desktop::audio::manager {
namespace {

namespace tx = services::transcription;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not matched again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool is_mic_only(std::string_view mode) {
  return mode == "chat";
}

std::string strip_bearer(std::string token) {
  constexpr std::string_view kBearer = "Bearer ";
  if (std::string_view(token).starts_with(kBearer)) token.erase(0, kBearer.size());
  return token;
}

std::string speech_http_base(std::string_view ws_base) {
  std::string base(ws_base);
  replace_all(base, "ws://", "http://");
  replace_all(base, "wss://", "https://");
  return base;
}

tx::TranscriptionConfig make_transcription_config(std::string_view mode, std::string_view ws_base,
                                                  std::optional<std::string> token) {
  tx::TranscriptionConfig config;
  const bool notes_path = mode == "notes" || mode == "test";
  config.url =
      speech_http_base(ws_base) + (notes_path ? "/transcription/notes/" : "/transcription/chat/");
  config.token = std::move(token);
  config.use_default_endpoint = false;
  config.mode = mode == "notes"   ? tx::TranscriptionMode::Notes
                : mode == "voice" ? tx::TranscriptionMode::Voice
                                  : tx::TranscriptionMode::Chat;
  return config;
}

}  // namespace desktop::audio::manager
