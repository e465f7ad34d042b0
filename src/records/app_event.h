// AppEvent: the one in-process event type. One struct per variant, in declaration order, all in
// namespace desktop::services::event_bus; AppEvent is a std::variant over them, so match with
// std::visit / std::get_if. Events own all their data and are copied whole, once per subscriber.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "records/update_metadata.h"
#include "records/device_state.h"
#include "records/transcript_segment.h"

namespace desktop::records {

// Two spellings exist for each value, one from name_of and one from web_name_of, so a new
// enumerator needs both.
enum class SilenceKind { ExactZero, LowLevel };

using BandLevels = std::array<float, 5>;

// Wrapped variants keep their one value in `value`.
struct ApiError {
  std::string value;
  // Defaulted equality compares member by member. Comparing two AppEvent values needs this
  // operator on each alternative, so an event struct without it breaks that comparison at compile
  // time.
  bool operator==(const ApiError&) const = default;
};
struct EventsMissed {
  std::uint64_t count = 0;
  bool operator==(const EventsMissed&) const = default;
};
struct UpdateAvailable {
  // An event without metadata is legal and differs from one that holds it; two without metadata
  // are equal. Test the optional before reading it.
  std::optional<UpdateMetadata> value;
  bool operator==(const UpdateAvailable&) const = default;
};
struct UpdateStartFromTray {
  // With no members, two of these are equal whenever they are compared; the type held by the
  // variant is the whole message.
  bool operator==(const UpdateStartFromTray&) const = default;
};
struct DeepLinkAuthCallback {
  std::string code;
  // Absent and empty are different values here: nullopt does not equal an optional holding "".
  std::optional<std::string> exchange_challenge;
  bool operator==(const DeepLinkAuthCallback&) const = default;
};
struct DeepLinkNavigation {
  std::string path;
  // The optional keeps a link with no query apart from one whose query is present but empty; the
  // same goes for the fragment.
  std::optional<std::string> query_string;
  std::optional<std::string> fragment;
  bool operator==(const DeepLinkNavigation&) const = default;
};
struct CaptureStatusChanged {
  // Nothing in the type ties this flag to the optionals below, so a reader must test meeting_id,
  // mode and device_name even when it is true.
  bool is_capturing = false;
  std::optional<std::string> meeting_id;
  std::optional<std::string> mode;
  std::optional<std::string> device_name;
  bool operator==(const CaptureStatusChanged&) const = default;
};
struct AudioLevels {
  // The braces zero all five floats; without them a default-built event would hold indeterminate
  // values.
  BandLevels bands{};
  // nullopt means no second set of levels, which is not the same as a set of five zeros.
  std::optional<BandLevels> system;
  bool operator==(const AudioLevels&) const = default;
};
struct AudioCaptureError {
  std::string error_type;
  std::string user_message;
  // A present 0 is a code in its own right, so test has_value() rather than comparing with 0.
  std::optional<std::uint32_t> error_code;
  bool operator==(const AudioCaptureError&) const = default;
};
struct MicrophoneStateChanged {
  // Both states start as Off, so a default-built event describes no transition; the sender has to
  // fill in both.
  MicrophoneState current_state = MicrophoneState::Off;
  MicrophoneState last_state = MicrophoneState::Off;
  std::string device_name;
  std::string device_manufacturer;
  bool operator==(const MicrophoneStateChanged&) const = default;
};
struct MicrophoneStreamStalled {
  // Whole seconds only: a duration of 2.9 seconds converted to this type is held as 2.
  std::uint64_t stall_duration_secs = 0;
  bool operator==(const MicrophoneStreamStalled&) const = default;
};
struct MicrophoneStreamRecovered {
  bool operator==(const MicrophoneStreamRecovered&) const = default;
};
struct MicrophoneFramesStarted {
  bool operator==(const MicrophoneFramesStarted&) const = default;
};
struct MicrophoneRecoveryAttempt {
  // The type does not keep attempt at or below max_attempts. Both are unsigned, so compare before
  // subtracting: 3 - 5 wraps to 4294967294.
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  bool operator==(const MicrophoneRecoveryAttempt&) const = default;
};
struct MicrophoneRecoveryFailed {
  std::string reason;
  bool operator==(const MicrophoneRecoveryFailed&) const = default;
};
struct CombinedSourcePollFailed {
  std::string error;
  bool operator==(const CombinedSourcePollFailed&) const = default;
};
struct CaptureInputSilent {
  // ExactZero is the starting value, so a sender reporting low-level input must set the kind
  // explicitly.
  SilenceKind kind = SilenceKind::ExactZero;
  std::uint64_t silent_secs = 0;
  bool operator==(const CaptureInputSilent&) const = default;
};
struct CaptureInputRecovered {
  bool operator==(const CaptureInputRecovered&) const = default;
};
struct CaptureInputMuted {
  std::optional<std::string> device_name;
  bool operator==(const CaptureInputMuted&) const = default;
};
struct CaptureInputUnmuted {
  bool operator==(const CaptureInputUnmuted&) const = default;
};
struct SystemAudioPermissionLost {
  bool operator==(const SystemAudioPermissionLost&) const = default;
};
struct MicrophonePermissionLost {
  bool operator==(const MicrophonePermissionLost&) const = default;
};
struct TranscriptionSegment {
  // The segment is held by value with its strings and vectors, so each copy of the event
  // duplicates them too.
  TranscriptSegment segment;
  bool operator==(const TranscriptionSegment&) const = default;
};
struct TranscriptionConnected {
  std::string request_id;
  bool operator==(const TranscriptionConnected&) const = default;
};
struct TranscriptionDisconnected {
  bool operator==(const TranscriptionDisconnected&) const = default;
};
struct TranscriptionReconnecting {
  std::uint32_t attempt = 0;
  bool operator==(const TranscriptionReconnecting&) const = default;
};
struct TranscriptionError {
  std::string message;
  bool operator==(const TranscriptionError&) const = default;
};
struct TranscriptionConnectionDegraded {
  bool operator==(const TranscriptionConnectionDegraded&) const = default;
};
struct TranscriptSegmentsUpdated {
  // Equality follows vector order: the same segments in another order make a different event. An
  // empty list is a valid value.
  std::vector<TranscriptSegment> segments;
  bool operator==(const TranscriptSegmentsUpdated&) const = default;
};
struct VoiceModeTranscription {
  std::string transcript;
  bool operator==(const VoiceModeTranscription&) const = default;
};
struct StopCapture {
  bool operator==(const StopCapture&) const = default;
};
struct RestartAudioStream {
  bool operator==(const RestartAudioStream&) const = default;
};
struct TranscriberRoleChanged {
  bool is_transcriber = false;
  bool operator==(const TranscriberRoleChanged&) const = default;
};
struct CapturePrimaryLost {
  std::string meeting_id;
  bool operator==(const CapturePrimaryLost&) const = default;
};
struct DeviceChanged {
  // DeviceInfo equality covers id, name and both flags, so the same device with only is_default
  // flipped compares as a different event.
  DeviceInfo value;
  bool operator==(const DeviceChanged&) const = default;
};
struct NoTranscriptionsProcessed {
  std::string meeting_id;
  bool operator==(const NoTranscriptionsProcessed&) const = default;
};

using AppEvent =
    std::variant<ApiError, EventsMissed, UpdateAvailable, UpdateStartFromTray, DeepLinkAuthCallback,
                 DeepLinkNavigation, CaptureStatusChanged, AudioLevels, AudioCaptureError,
                 MicrophoneStateChanged, MicrophoneStreamStalled, MicrophoneStreamRecovered,
                 MicrophoneFramesStarted, MicrophoneRecoveryAttempt, MicrophoneRecoveryFailed,
                 CombinedSourcePollFailed, CaptureInputSilent, CaptureInputRecovered,
                 CaptureInputMuted, CaptureInputUnmuted, SystemAudioPermissionLost,
                 MicrophonePermissionLost, TranscriptionSegment, TranscriptionConnected,
                 TranscriptionDisconnected, TranscriptionReconnecting, TranscriptionError,
                 TranscriptionConnectionDegraded, TranscriptSegmentsUpdated, VoiceModeTranscription,
                 StopCapture, RestartAudioStream, TranscriberRoleChanged, CapturePrimaryLost,
                 DeviceChanged, NoTranscriptionsProcessed>;

// Stops the build when an alternative is added or removed without updating the count. It does not
// notice a reordering, which changes index() and, if the first entry moves, what a default-built
// AppEvent holds: now an ApiError with empty text.
static_assert(std::variant_size_v<AppEvent> == 36);

// "Off" / "StreamingAudio": both the debug text and the JSON form.
std::string_view name_of(MicrophoneState state);
// "ExactZero" / "LowLevel".
std::string_view name_of(SilenceKind kind);
// "exact_zero" / "low_level".
std::string_view web_name_of(SilenceKind kind);
// The variant's name, e.g. "StopCapture".
std::string_view variant_name(const AppEvent& event);

std::string debug_text(MicrophoneState state);
std::string debug_text(SilenceKind kind);
std::string debug_text(const DeviceInfo& device);
// The text log lines show for an event: StopCapture, EventsMissed { count: 3 },
// UpdateAvailable(Some(UpdateMetadata { ... })).
std::string debug_text(const AppEvent& event);

// {"device_id", "device_name", "is_input", "is_default"}
void to_json(nlohmann::json& out, const DeviceInfo& device);
// nlohmann finds this by argument-dependent lookup, so it has to stay in the enum's own namespace.
// Without it the library would by default write the enum as its integer value.
void to_json(nlohmann::json& out, MicrophoneState state);

}  // namespace desktop::records

// Lets log lines format an event with "{}".
template <>
struct fmt::formatter<desktop::records::AppEvent> : fmt::formatter<std::string_view> {
  // Only format is replaced; parse comes from the string_view formatter, so width and alignment
  // such as "{:>40}" work on events as well.
  template <class Context>
  auto format(const desktop::records::AppEvent& event, Context& ctx) const {
    // The temporary string lives until the end of this full expression, so the view made from it
    // stays valid while the base formatter writes it out.
    return fmt::formatter<std::string_view>::format(desktop::records::debug_text(event), ctx);
  }
};
