// What start-up and the commands hold of self-update: the update found by the last check, the
// install-in-progress flag, the start-up check and the version answers. Checking, downloading
// and installing are not built yet; those commands answer so.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_updates/update_metadata.h"
#include "runtime/pending_slot.h"

namespace desktop::audio {
class CaptureState;
}
namespace desktop::runtime {
class Clock;
}

namespace desktop::app_updates {

// The update found by the last check.
class PendingUpdate : public runtime::PendingSlot<UpdateMetadata> {};

// Set while an install runs; the run-event handler only reads it.
struct UpdateInstallFlag {
  std::atomic<bool> installing{false};
};

// The check that runs at start-up and on schedule; skipped while a capture runs.
void check_for_updates_with_tray(const audio::CaptureState& capture_state);

// Waits 5 s, then runs the check once.
boost::asio::awaitable<void> startup_update_check(std::shared_ptr<runtime::Clock> clock,
                                                  std::shared_ptr<audio::CaptureState> state);

// {"version": "..."}
nlohmann::json version_info(std::string_view version);
// {"commands": [23 names], "version": "...", "updaterAvailable": true}
nlohmann::json app_capabilities(std::string_view version);

}  // namespace desktop::app_updates
