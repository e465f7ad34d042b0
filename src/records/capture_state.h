// The capture record shared by everything that needs to know whether a capture runs, its
// snapshots, and the last known microphone state. Standard library only: readers of the record
// need not include the controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "records/device_state.h"

namespace desktop::records {

using MonotonicTime = std::chrono::steady_clock::time_point;

// The view of the capture the companion overlay is driven from.
struct CaptureSnapshot {
  enum class Kind { Capturing, Paused, Idle };

  Kind kind = Kind::Idle;
  std::string meeting_id;  // empty for Idle

  static CaptureSnapshot capturing(std::string meeting_id) {
    return {Kind::Capturing, std::move(meeting_id)};
  }
  static CaptureSnapshot paused(std::string meeting_id) {
    return {Kind::Paused, std::move(meeting_id)};
  }
  static CaptureSnapshot idle() { return {}; }

  // Only a notes capture with a meeting shows on the overlay.
  static CaptureSnapshot of(bool is_running, const std::optional<std::string>& meeting_id,
                            const std::optional<std::string>& mode);

  bool operator==(const CaptureSnapshot&) const = default;
};

// Capturing("M"), Paused("M") or Idle, as log lines print it.
std::string debug_text(const CaptureSnapshot& snapshot);

// The answer of get_capture_state.
struct CaptureStateSnapshot {
  bool is_capturing = false;
  std::optional<std::string> meeting_id;
  std::optional<std::string> mode;

  bool operator==(const CaptureStateSnapshot&) const = default;
};

// One record per process behind one plain mutex. Critical sections only copy or set fields;
// never hold the lock across a wait, a join or an overlay send.
class CaptureState {
 public:
  struct Fields {
    std::optional<std::string> meeting_id;
    // The effective mode of the last started capture; kept by stop and pause.
    std::optional<std::string> mode;
    std::optional<MonotonicTime> last_stopped_at;
    // Call number of the start that owns the current capture.
    std::uint64_t owner_call = 0;
    // Remaining grace before the next silent-input report, carried across captures of a meeting.
    double silence_grace_secs = 0.0;
    // A mute report counts only while its monitor's generation equals this.
    std::uint64_t mute_generation = 0;
    bool is_running = false;
    bool is_transcriber = false;
    bool os_muted = false;
  };

  // Holds the mutex for as long as it lives: `state.lock()->is_running = true;`.
  class Guard {
   public:
    Fields* operator->() { return fields_; }
    Fields& operator*() { return *fields_; }

   private:
    friend class CaptureState;
    Guard(std::mutex& mutex, Fields& fields) : lock_(mutex), fields_(&fields) {}
    std::unique_lock<std::mutex> lock_;
    Fields* fields_;
  };

  Guard lock() { return Guard(mutex_, fields_); }
  Fields copy() const;

  // is_running, meeting_id and mode, taken in one critical section.
  CaptureSnapshot snapshot() const;
  CaptureStateSnapshot state_snapshot() const;

 private:
  mutable std::mutex mutex_;
  Fields fields_;
};

// The last known microphone state, shared with the microphone-use detection job.
class MicrophoneStateHolder {
 public:
  using MicrophoneState = records::MicrophoneState;

  MicrophoneState get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set(MicrophoneState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  // Gives the state and leaves Off behind.
  MicrophoneState take() {
    std::lock_guard lock(mutex_);
    return std::exchange(state_, MicrophoneState::Off);
  }

 private:
  mutable std::mutex mutex_;
  MicrophoneState state_ = MicrophoneState::Off;
};

}  // namespace desktop::records
