/*
 * Checks that each state's wire name is its own name with a small first letter and maps back to
 * the same state, and that capture snapshots turn into the right overlay state.
 */
#include <gtest/gtest.h>

#include "audio/capture_controller.h"
#include "services/pelda_ipc/pelda_sink.h"

namespace desktop::services::pelda_ipc {
namespace {

TEST(PeldaState, WireNamesRoundTripAndNothingElseIsAState) {
  // Relies on the states being numbered from 0 without gaps and on this one being the last.
  for (int i = 0; i <= static_cast<int>(PeldaState::PanelCaptureWarning); ++i) {
    const auto state = static_cast<PeldaState>(i);
    const auto wire = wire_name(state);
    EXPECT_EQ(state_from_wire_name(wire), state) << wire;
    const auto name = state_name(state);
    // Shifts a capital to its small letter: 'C' - 'A' + 'a' is 'c', so CrescentIdle becomes
    // crescentIdle.
    EXPECT_EQ(wire[0], name[0] - 'A' + 'a');
    EXPECT_EQ(wire.substr(1), name.substr(1));
  }
  // Matching is exact in case; neither the capitalised name nor an all-lowercase one is accepted.
  EXPECT_EQ(state_from_wire_name("CrescentIdle"), std::nullopt);
  EXPECT_EQ(state_from_wire_name("crescentidle"), std::nullopt);
}

TEST(PeldaState, FromCapture) {
  EXPECT_EQ(pelda_state_from_capture(records::CaptureSnapshot::idle()),
            (PeldaStateUpdate{PeldaState::CrescentIdle, {}}));
  // Capturing and paused share one state and differ in the capture mode alone.
  for (auto [snapshot, mode] : {std::pair{records::CaptureSnapshot::capturing("M"), "capturing"},
                                std::pair{records::CaptureSnapshot::paused("M"), "paused"}}) {
    PeldaStatePayload payload;
    payload.expanded_kind = std::string("inMeeting");
    payload.capture_mode = std::string(mode);
    payload.meeting_id = std::string("M");
    EXPECT_EQ(pelda_state_from_capture(snapshot),
              (PeldaStateUpdate{PeldaState::ExpandedInMeeting, payload}));
  }
}

}  // namespace
}  // namespace desktop::services::pelda_ipc
