/*
 * Reads the shared capture record under its mutex and reduces it to the overlay's three-way view,
 * which can also be printed for logs.
 */
#include "records/capture_state.h"

#include <fmt/format.h>

namespace desktop::records {

CaptureSnapshot CaptureSnapshot::of(bool is_running, const std::optional<std::string>& meeting_id,
                                    const std::optional<std::string>& mode) {
  // The mode is tested before it is dereferenced. With meeting "M" and mode "notes", running gives
  // Capturing("M") and not running gives Paused("M"); another mode gives Idle even while running.
  if (!mode || *mode != "notes" || !meeting_id) return idle();
  return is_running ? capturing(*meeting_id) : paused(*meeting_id);
}

std::string debug_text(const CaptureSnapshot& snapshot) {
  switch (snapshot.kind) {
    case CaptureSnapshot::Kind::Capturing:
      return fmt::format("Capturing({:?})", snapshot.meeting_id);
    case CaptureSnapshot::Kind::Paused:
      return fmt::format("Paused({:?})", snapshot.meeting_id);
    case CaptureSnapshot::Kind::Idle:
      break;
  }
  return "Idle";
}

CaptureState::Fields CaptureState::copy() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

CaptureSnapshot CaptureState::snapshot() const {
  std::lock_guard lock(mutex_);
  return CaptureSnapshot::of(fields_.is_running, fields_.meeting_id, fields_.mode);
}

CaptureStateSnapshot CaptureState::state_snapshot() const {
  std::lock_guard lock(mutex_);
  return {fields_.is_running, fields_.meeting_id, fields_.mode};
}

}  // namespace desktop::records
