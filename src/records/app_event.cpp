/*
 * Turns application events and the small records inside them into debug text, and some of those
 * records into JSON. An event's name comes from a table indexed by the variant's position, while
 * its fields come from a visitor overload chosen by the type it holds. The two meet in the last
 * function, which looks up the name first and hands it to the visitor. The table must therefore
 * keep the order of the variant's alternatives.
 */
#include "records/app_event.h"

#include <nlohmann/json.hpp>

#include "runtime/debug_text.h"

namespace desktop::records {

using runtime::debug_tuple;
using runtime::DebugStruct;

// Any state other than Off reads as StreamingAudio, so a further enumerator needs its own branch
// here. The view points at a string literal and stays valid after the call.
std::string_view name_of(MicrophoneState state) {
  return state == MicrophoneState::Off ? "Off" : "StreamingAudio";
}
// Two-way like the microphone state: whatever is not ExactZero is named LowLevel.
std::string_view name_of(SilenceKind kind) {
  return kind == SilenceKind::ExactZero ? "ExactZero" : "LowLevel";
}
// A second spelling of the same kinds, in snake case. It is kept apart from the debug name, so
// changing one leaves the other as it was.
std::string_view web_name_of(SilenceKind kind) {
  return kind == SilenceKind::ExactZero ? "exact_zero" : "low_level";
}

// The bare enumerator name, without its type: Off gives "Off".
std::string debug_text(MicrophoneState state) {
  return std::string(name_of(state));
}
std::string debug_text(SilenceKind kind) {
  return std::string(name_of(kind));
}

std::string debug_text(const DeviceInfo& device) {
  return DebugStruct("DeviceInfo")
      .field("device_id", device.device_id)
      .field("device_name", device.device_name)
      .field("is_input", device.is_input)
      .field("is_default", device.is_default)
      .finish();
}

// The JSON library finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of DeviceInfo. The assignment replaces whatever the output held before.
void to_json(nlohmann::json& out, const DeviceInfo& device) {
  out = nlohmann::json{{"device_id", device.device_id},
                       {"device_name", device.device_name},
                       {"is_input", device.is_input},
                       {"is_default", device.is_default}};
}

// JSON shares its spelling with the debug text, so rewording name_of for a log also changes the
// serialized value.
void to_json(nlohmann::json& out, MicrophoneState state) {
  out = name_of(state);
}

namespace {

// Position is the only link between a name and its type: index 0 is ApiError, index 7 AudioLevels.
// A new alternative needs its name at the same place and the size raised with it. Too many names
// fail to compile, but two swapped ones do not, and a missing one leaves an empty name at the end.
constexpr std::array<std::string_view, 36> kVariantNames = {
    "ApiError",
    "EventsMissed",
    "UpdateAvailable",
    "UpdateStartFromTray",
    "DeepLinkAuthCallback",
    "DeepLinkNavigation",
    "CaptureStatusChanged",
    "AudioLevels",
    "AudioCaptureError",
    "MicrophoneStateChanged",
    "MicrophoneStreamStalled",
    "MicrophoneStreamRecovered",
    "MicrophoneFramesStarted",
    "MicrophoneRecoveryAttempt",
    "MicrophoneRecoveryFailed",
    "CombinedSourcePollFailed",
    "CaptureInputSilent",
    "CaptureInputRecovered",
    "CaptureInputMuted",
    "CaptureInputUnmuted",
    "SystemAudioPermissionLost",
    "MicrophonePermissionLost",
    "TranscriptionSegment",
    "TranscriptionConnected",
    "TranscriptionDisconnected",
    "TranscriptionReconnecting",
    "TranscriptionError",
    "TranscriptionConnectionDegraded",
    "TranscriptSegmentsUpdated",
    "VoiceModeTranscription",
    "StopCapture",
    "RestartAudioStream",
    "TranscriberRoleChanged",
    "CapturePrimaryLost",
    "DeviceChanged",
    "NoTranscriptionsProcessed",
};

// Record variants: `Name { field: value, ... }`; unit variants print their name alone.
// Wrapped variants: `Name(value)`.
struct Debug {
  // Comes from the table by index while the overload follows the held type, so a table out of step
  // would print the right fields under the wrong name.
  std::string_view name;

  std::string operator()(const ApiError& e) const { return debug_tuple(name, e.value); }
  std::string operator()(const UpdateAvailable& e) const { return debug_tuple(name, e.value); }
  std::string operator()(const DeviceChanged& e) const { return debug_tuple(name, e.value); }

  // Labels are written by hand, so renaming a member does not rename it in the text, and the order
  // of the field calls is the order printed.
  std::string operator()(const EventsMissed& e) const {
    return DebugStruct(name).field("count", e.count).finish();
  }
  std::string operator()(const DeepLinkAuthCallback& e) const {
    return DebugStruct(name)
        .field("code", e.code)
        .field("exchange_challenge", e.exchange_challenge)
        .finish();
  }
  std::string operator()(const DeepLinkNavigation& e) const {
    return DebugStruct(name)
        .field("path", e.path)
        .field("query_string", e.query_string)
        .field("fragment", e.fragment)
        .finish();
  }
  std::string operator()(const CaptureStatusChanged& e) const {
    return DebugStruct(name)
        .field("is_capturing", e.is_capturing)
        .field("meeting_id", e.meeting_id)
        .field("mode", e.mode)
        .field("device_name", e.device_name)
        .finish();
  }
  std::string operator()(const AudioLevels& e) const {
    return DebugStruct(name).field("bands", e.bands).field("system", e.system).finish();
  }
  std::string operator()(const AudioCaptureError& e) const {
    return DebugStruct(name)
        .field("error_type", e.error_type)
        .field("user_message", e.user_message)
        .field("error_code", e.error_code)
        .finish();
  }
  std::string operator()(const MicrophoneStateChanged& e) const {
    return DebugStruct(name)
        .field("current_state", e.current_state)
        .field("last_state", e.last_state)
        .field("device_name", e.device_name)
        .field("device_manufacturer", e.device_manufacturer)
        .finish();
  }
  std::string operator()(const MicrophoneStreamStalled& e) const {
    return DebugStruct(name).field("stall_duration_secs", e.stall_duration_secs).finish();
  }
  std::string operator()(const MicrophoneRecoveryAttempt& e) const {
    return DebugStruct(name)
        .field("attempt", e.attempt)
        .field("max_attempts", e.max_attempts)
        .finish();
  }
  std::string operator()(const MicrophoneRecoveryFailed& e) const {
    return DebugStruct(name).field("reason", e.reason).finish();
  }
  std::string operator()(const CombinedSourcePollFailed& e) const {
    return DebugStruct(name).field("error", e.error).finish();
  }
  std::string operator()(const CaptureInputSilent& e) const {
    return DebugStruct(name).field("kind", e.kind).field("silent_secs", e.silent_secs).finish();
  }
  std::string operator()(const CaptureInputMuted& e) const {
    return DebugStruct(name).field("device_name", e.device_name).finish();
  }
  std::string operator()(const TranscriptionSegment& e) const {
    return DebugStruct(name).field("segment", e.segment).finish();
  }
  std::string operator()(const TranscriptionConnected& e) const {
    return DebugStruct(name).field("request_id", e.request_id).finish();
  }
  std::string operator()(const TranscriptionReconnecting& e) const {
    return DebugStruct(name).field("attempt", e.attempt).finish();
  }
  std::string operator()(const TranscriptionError& e) const {
    return DebugStruct(name).field("message", e.message).finish();
  }
  std::string operator()(const TranscriptSegmentsUpdated& e) const {
    return DebugStruct(name).field("segments", e.segments).finish();
  }
  std::string operator()(const VoiceModeTranscription& e) const {
    return DebugStruct(name).field("transcript", e.transcript).finish();
  }
  std::string operator()(const TranscriberRoleChanged& e) const {
    return DebugStruct(name).field("is_transcriber", e.is_transcriber).finish();
  }
  std::string operator()(const CapturePrimaryLost& e) const {
    return DebugStruct(name).field("meeting_id", e.meeting_id).finish();
  }
  std::string operator()(const NoTranscriptionsProcessed& e) const {
    return DebugStruct(name).field("meeting_id", e.meeting_id).finish();
  }

  // The rest carry no data.
  template <class Unit>
  std::string operator()(const Unit&) const {
    // A non-template overload wins for its own type, so only variants without one arrive here.
    // Without this check, a new variant with fields would compile and print its name alone,
    // silently losing its data.
    static_assert(std::is_empty_v<Unit>, "a variant with data needs its own debug text");
    return std::string(name);
  }
};

}  // namespace

// The event must hold a value: a variant left valueless by an exception has an index far outside
// the table, and the lookup does not check bounds.
std::string_view variant_name(const AppEvent& event) {
  return kVariantNames[event.index()];
}

// For example, an EventsMissed with a count of 3 has index 1, takes its name from that entry and
// prints as EventsMissed { count: 3 }.
std::string debug_text(const AppEvent& event) {
  return std::visit(Debug{variant_name(event)}, event);
}

}  // namespace desktop::records
