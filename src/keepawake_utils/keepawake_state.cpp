/*
 * Keeps one platform assertion and swaps it under a mutex on every update. create obtains the
 * first one, so held_ is empty only after an update whose request failed.
 * update_keepawake_from_state finds the registered state and forwards the flags to it.
 */
#include "keepawake_utils/keepawake_state.h"

#include "runtime/log.h"
#include "shell/state_registry.h"

namespace desktop::keepawake_utils {
namespace {
constexpr std::string_view kTarget = "desktop_lib::keepawake_utils";
}

Result<std::shared_ptr<AssertionKeepAwakeState>> AssertionKeepAwakeState::create(
    std::shared_ptr<platform::KeepAwake> facility) {
  auto first = facility->request({});
  if (!first) return Err("Failed to create keep-awake: " + first.error());
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<AssertionKeepAwakeState> state(new AssertionKeepAwakeState(std::move(facility)));
  state->held_ = std::move(*first);
  return state;
}

Status AssertionKeepAwakeState::update(bool display, bool idle, bool sleep,
                                       std::string_view reason) {
  std::lock_guard lock(mutex_);
  bool any = display || idle || sleep;
  if (!held_) {
    if (!any) return {};
    log::warn(kTarget,
              "Keep-awake assertion was missing (poisoned or failed to build earlier); rebuilding "
              "for {}",
              reason);
  }
  // If the request below fails, nothing is held. The next update then rebuilds the assertion, or
  // returns at once when all three flags are false.
  held_.reset();  // released before the new one is asked for
  auto next = facility_->request({display, idle, sleep});
  if (!next) return Err("Failed to update keep-awake: " + next.error());
  held_ = std::move(*next);
  // Three true flags give "fully enabled", display alone "partially enabled", none "disabled";
  // even then an assertion is held.
  std::string_view mode = display && idle && sleep ? "fully enabled"
                          : any                    ? "partially enabled"
                                                   : "disabled";
  log::info(kTarget, "{} Keep-awake {} for {}", any ? "☀️" : "🌙", mode, reason);
  return {};
}

Status update_keepawake_from_state(const shell::StateRegistry& states, bool display, bool idle,
                                   bool sleep, std::string_view reason) {
  auto state = states.try_get<KeepAwakeState>();
  if (!state) {
    log::debug(kTarget, "Keep-awake state not registered; skipping update for {}", reason);
    return {};
  }
  return update_keepawake(*state, display, idle, sleep, reason);
}

}  // namespace desktop::keepawake_utils
