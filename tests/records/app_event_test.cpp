/*
 * Pins the text and JSON that the application's event records turn into. One table pairs events
 * with their expected debug text, and each event goes through both debug_text and the fmt
 * formatter, so the two outputs cannot drift apart. The other tests cover control characters, the
 * names and positions of a few variant alternatives, and the device record's JSON. The tests share
 * no state.
 */
#include "records/app_event.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/transcription/sample_segment.h"

namespace desktop::records {
namespace {

using testing::sample_duplicate_segment;

struct DebugCase {
  AppEvent event;
  std::string text;
};

TEST(AppEventDebugText, FollowsTheRecordRules) {
  // An event without fields prints its bare name, named fields go in braces, and a single unnamed
  // value goes in parentheses. An empty string is still a present value: meeting_id "" prints
  // Some(""), while nullopt prints None. Whole floats keep their fraction, as in 0.0.
  const std::vector<DebugCase> cases = {
      {StopCapture{}, "StopCapture"},
      {MicrophonePermissionLost{}, "MicrophonePermissionLost"},
      {EventsMissed{3}, "EventsMissed { count: 3 }"},
      {MicrophoneRecoveryAttempt{1, 3},
       "MicrophoneRecoveryAttempt { attempt: 1, max_attempts: 3 }"},
      {ApiError{"bad \"gateway\"\n"}, R"(ApiError("bad \"gateway\"\n"))"},
      {UpdateAvailable{}, "UpdateAvailable(None)"},
      {UpdateAvailable{UpdateMetadata{"1.2.0", "1.1.0", std::nullopt, "notes"}},
       R"(UpdateAvailable(Some(UpdateMetadata { version: "1.2.0", current_version: "1.1.0", )"
       R"(date: None, body: Some("notes") })))"},
      {CaptureStatusChanged{false, "", std::nullopt, std::nullopt},
       R"(CaptureStatusChanged { is_capturing: false, meeting_id: Some(""), mode: None, )"
       R"(device_name: None })"},
      {CaptureStatusChanged{true, std::nullopt, "notes", "Mic"},
       R"(CaptureStatusChanged { is_capturing: true, meeting_id: None, mode: Some("notes"), )"
       R"(device_name: Some("Mic") })"},
      {AudioLevels{{0.0f, 0.5f, 1.0f, 0.1f, 0.25f}, std::nullopt},
       "AudioLevels { bands: [0.0, 0.5, 1.0, 0.1, 0.25], system: None }"},
      {AudioCaptureError{"device_lost", "Gone", 42},
       R"(AudioCaptureError { error_type: "device_lost", user_message: "Gone", )"
       R"(error_code: Some(42) })"},
      {MicrophoneStateChanged{MicrophoneState::StreamingAudio, MicrophoneState::Off, "Mic", "Acme"},
       R"(MicrophoneStateChanged { current_state: StreamingAudio, last_state: Off, )"
       R"(device_name: "Mic", device_manufacturer: "Acme" })"},
      {CaptureInputSilent{SilenceKind::LowLevel, 60},
       "CaptureInputSilent { kind: LowLevel, silent_secs: 60 }"},
      {DeviceChanged{{"pulse:mic", "Mic", true, false}},
       R"(DeviceChanged(DeviceInfo { device_id: "pulse:mic", device_name: "Mic", )"
       R"(is_input: true, is_default: false }))"},
      {TranscriptionSegment{sample_duplicate_segment()},
       "TranscriptionSegment { segment: TranscriptSegment { channel_index: [1, 2], "
       "duration: 2.0, start: 12.25, is_final: true, speech_final: true, channel: ChannelData { "
       R"(alternatives: [Alternative { transcript: "ok", confidence: 0.98 }] }, )"
       R"(request_id: Some("deepgram-sdk-streaming"), is_duplicate: true, )"
       "duplicate_similarity_score: Some(0.8) } }"},
      {TranscriptSegmentsUpdated{}, "TranscriptSegmentsUpdated { segments: [] }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.event), c.text);
    EXPECT_EQ(fmt::format("{}", c.event), c.text);
  }
}

TEST(AppEventDebugText, EscapesControlCharacters) {
  EXPECT_EQ(debug_text(AppEvent{TranscriptionError{"a\tb\\c\x01"}}),
            R"(TranscriptionError { message: "a\tb\\c\u{1}" })");
}

TEST(AppEvent, VariantNamesFollowDeclarationOrder) {
  EXPECT_EQ(variant_name(ApiError{}), "ApiError");
  EXPECT_EQ(variant_name(NoTranscriptionsProcessed{}), "NoTranscriptionsProcessed");
  // index() counts from zero, so StopCapture is the 31st alternative. Adding, removing or moving
  // an alternative ahead of it shifts the number and fails here.
  EXPECT_EQ(AppEvent(StopCapture{}).index(), 30u);
  EXPECT_EQ(AppEvent(DeviceChanged{}).index(), 34u);
}

TEST(DeviceInfo, JsonHasExactlyTheFourKeys) {
  // Comparing parsed values ignores key order but still fails on a missing, extra or renamed key.
  nlohmann::json j = DeviceInfo{"id", "name", true, true};
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"device_id":"id","device_name":"name","is_input":true,"is_default":true})"));
}

}  // namespace
}  // namespace desktop::records
