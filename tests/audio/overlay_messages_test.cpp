/*
 * Runs a table of microphone events through capture_input_pelda_message and compares the overlay
 * update it returns, or its absence, with the expected one. Each row combines an event with the
 * capture mode, a snapshot of the capture state and the overlay's current state. Silence and mute
 * lead to a warning, while unmute and recovery take a showing warning down again.
 */
#include "audio/overlay_messages.h"

#include <gtest/gtest.h>

using desktop::records::CaptureSnapshot;
using desktop::records::CaptureStateSnapshot;

namespace desktop::audio {
namespace {

namespace pelda = services::pelda_ipc;

TEST(CaptureInputPeldaMessage, FollowsTheOverlayAndTheCapture) {
  using pelda::PeldaState;
  const CaptureStateSnapshot notes{true, std::string("M"), std::string("notes")};
  // Both silent events carry the same 5, so only the silence kind can account for the different
  // texts.
  const auto silent_low =
      records::AppEvent{records::CaptureInputSilent{records::SilenceKind::LowLevel, 5}};
  const auto silent_zero =
      records::AppEvent{records::CaptureInputSilent{records::SilenceKind::ExactZero, 5}};
  const auto muted = records::AppEvent{records::CaptureInputMuted{}};
  const auto unmuted = records::AppEvent{records::CaptureInputUnmuted{}};
  const auto recovered = records::AppEvent{records::CaptureInputRecovered{}};
  // Rows pin the title, the subtitle and the id "M"; the rest of the message is whatever
  // build_in_meeting_pelda_message makes of them.
  const auto warning = [](const char* title, const char* subtitle) {
    return build_in_meeting_pelda_message(title, subtitle, std::string("M"));
  };
  const auto back = pelda::pelda_state_from_capture(CaptureSnapshot::capturing("M"));
  // mode is passed apart from the mode inside view, so a row can let the two disagree. An empty
  // current means no overlay state is known, and an empty expected means no update is due.
  struct Case {
    const char* name;
    records::AppEvent event;
    std::string mode;
    CaptureStateSnapshot view;
    std::optional<PeldaState> current;
    std::optional<pelda::PeldaStateUpdate> expected;
  };
  // A missing overlay state does not hold back a warning, but it does prevent a return, which
  // needs PanelCaptureWarning to be showing. That return also depends on view: a running "notes"
  // capture gets back, a running "voice" one gets CrescentIdle, and a stopped one gets nothing.
  const Case cases[] = {
      {"low level in meeting", silent_low, "notes", notes, PeldaState::ExpandedInMeeting,
       warning("Your microphone is silent", "On Bluetooth? Try another mic.")},
      {"exact zero, no overlay state", silent_zero, "notes", notes, std::nullopt,
       warning("No sound from your microphone", "Your mic may be muted or blocked.")},
      {"muted over the intro", muted, "notes", notes, PeldaState::PanelCaptureIntro,
       warning("Your microphone is muted", "Unmute it in Windows to keep going.")},
      {"silent while idle crescent", silent_low, "notes", notes, PeldaState::CrescentIdle,
       std::nullopt},
      {"chat capture", silent_low, "chat", notes, PeldaState::ExpandedInMeeting, std::nullopt},
      {"unmuted over the warning", unmuted, "notes", notes, PeldaState::PanelCaptureWarning, back},
      {"recovered over the warning", recovered, "notes", notes, PeldaState::PanelCaptureWarning,
       back},
      {"unmuted without overlay state", unmuted, "notes", notes, std::nullopt, std::nullopt},
      {"unmuted over something else", unmuted, "notes", notes, PeldaState::ExpandedInMeeting,
       std::nullopt},
      {"unmuted after the capture stopped", unmuted, "notes",
       CaptureStateSnapshot{false, std::string("M"), std::string("notes")},
       PeldaState::PanelCaptureWarning, std::nullopt},
      {"unmuted, record no longer notes", unmuted, "notes",
       CaptureStateSnapshot{true, std::string("M"), std::string("voice")},
       PeldaState::PanelCaptureWarning, pelda::PeldaStateUpdate{PeldaState::CrescentIdle, {}}},
      {"other event", records::AppEvent{records::StopCapture{}}, "notes", notes,
       PeldaState::PanelCaptureWarning, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture_input_pelda_message(c.event, c.mode, c.view, c.current), c.expected)
        << c.name;
}

}  // namespace
}  // namespace desktop::audio
