/*
 * Checks how a mode name, a server address and a token become a transcription configuration, and
 * how a bearer prefix is removed from a token. Both tests are plain tables of inputs and expected
 * results.
 */
#include "audio/manager/session_config.h"

#include <gtest/gtest.h>

namespace desktop::audio::manager {
namespace {

using services::transcription::TranscriptionMode;

TEST(SessionConfig, ModeTable) {
  struct Case {
    const char* mode;
    const char* path;
    TranscriptionMode model;
    bool mic_only;
  };
  // Mode names match exactly, including case: "Chat" falls through to the same result as an empty
  // name, which shares the path and model of "chat" but is not microphone only. "test" mixes two
  // rows, with the notes path and the chat model.
  const Case cases[] = {
      {"notes", "/transcription/notes/", TranscriptionMode::Notes, false},
      {"test", "/transcription/notes/", TranscriptionMode::Chat, false},
      {"chat", "/transcription/chat/", TranscriptionMode::Chat, true},
      {"voice", "/transcription/chat/", TranscriptionMode::Voice, false},
      {"Chat", "/transcription/chat/", TranscriptionMode::Chat, false},
      {"", "/transcription/chat/", TranscriptionMode::Chat, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto config = make_transcription_config(c.mode, "wss://speech.example", "tok");
    EXPECT_EQ(config.url, std::string("https://speech.example") + c.path);
    EXPECT_EQ(config.mode, c.model);
    EXPECT_EQ(config.token, std::optional<std::string>("tok"));
    EXPECT_FALSE(config.use_default_endpoint);
    EXPECT_EQ(is_mic_only(c.mode), c.mic_only);
  }
  // The scheme is mapped pairwise, wss to https and ws to http, and the port is kept.
  EXPECT_EQ(make_transcription_config("chat", "ws://localhost:9", std::nullopt).url,
            "http://localhost:9/transcription/chat/");
  EXPECT_FALSE(make_transcription_config("notes", "wss://h", std::nullopt).token);
}

// The prefix includes its trailing space and is case sensitive, so "Bearer" alone and "bearer abc"
// stay as they are, while "Bearer " becomes empty. Removal is not repeated: "Bearer Bearer x"
// keeps its second prefix.
TEST(SessionConfig, TokenLosesExactlyOneBearerPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "bearer abc"},    {"Bearer ", ""}, {"Bearer", "Bearer"},
      {"abc", "abc"},        {"Bearer Bearer x", "Bearer x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_bearer(in), out) << in;
}

}  // namespace
}  // namespace desktop::audio::manager
