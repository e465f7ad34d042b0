/*
 * Switches the effective log level to TRACE and back according to a remote feature flag. A poll
 * takes the API client from the shared slot, fetches the flags within a time limit and passes the
 * result to apply_trace_flag, which works on the process-wide log levels. A missing client, a
 * time-out or a failed fetch ends the poll with the level unchanged.
 */
#include "services/trace_debug/flag_poller.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/within.h"
#include "services/api_client/api_client.h"
#include "services/cloud_logging/api_batch_logger.h"

namespace desktop::services::trace_debug {
namespace {

constexpr std::string_view kTarget = "desktop_lib::services::trace_debug::flag_poller";
constexpr std::string_view kSchedulerTarget = "desktop_lib::background_scheduler";
constexpr std::uint8_t kTrace = static_cast<std::uint8_t>(log::Level::Trace);

}  // namespace

std::string trace_poll_schedule(std::uint32_t minute) {
  // Four runs an hour, 15 minutes apart, the first two minutes after `minute`. For minute 50, b is
  // 52 and the others wrap to 7, 22 and 37, so sorting gives "0 7,22,37,52 * * * * *".
  std::uint32_t b = (minute + 2) % 60;
  std::array<std::uint32_t, 4> minutes = {b, (b + 15) % 60, (b + 30) % 60, (b + 45) % 60};
  std::sort(minutes.begin(), minutes.end());
  return fmt::format("0 {},{},{},{} * * * * *", minutes[0], minutes[1], minutes[2], minutes[3]);
}

void apply_trace_flag(bool enabled) {
  if (enabled) {
    if (log::CONFIGURED_LOG_LEVEL.load() == kTrace) return;
    // The exchange tests and sets in one step, so of two concurrent calls only one logs. Raising
    // the level first also lets the message through when the configured level would hide it.
    if (log::EFFECTIVE_LOG_LEVEL.exchange(kTrace) == kTrace) return;
    // The effective level is the facade's maximum too: nothing else to raise.
    log::info(kTarget, "🔍 Remote trace debugging ENABLED (feature flag)");
    return;
  }
  if (log::EFFECTIVE_LOG_LEVEL.load() != kTrace) return;
  if (log::CONFIGURED_LOG_LEVEL.load() == kTrace) return;
  // Logged while TRACE is still in effect; after the switch a configured level above info would
  // drop this line.
  log::info(kTarget, "🔍 Remote trace debugging disabled - restoring log level {}",
            log::level_name(log::read_level(log::CONFIGURED_LOG_LEVEL)));
  // Read again for the actual switch: if the configured level has become TRACE since the check
  // above, there is nothing to lower.
  auto configured = static_cast<std::uint8_t>(log::read_level(log::CONFIGURED_LOG_LEVEL));
  if (configured == kTrace) return;
  log::EFFECTIVE_LOG_LEVEL.exchange(configured);
}

}  // namespace desktop::services::trace_debug

namespace desktop::services::trace_debug {

boost::asio::awaitable<void> poll_trace_debug_flag(
    std::shared_ptr<cloud_logging::ApiClientSlot> slot, std::shared_ptr<runtime::Clock> clock) {
  // A copy of the client, so the slot stays free for its other users during the fetch.
  std::shared_ptr<api_client::ApiClient> client;
  {
    auto locking = slot->mutex.lock();
    auto guard = co_await std::move(locking);
    client = slot->client;
  }
  if (!client) {
    log::info(kSchedulerTarget, "trace_debug: API client not signed in yet; skipping poll");
    co_return;
  }
  auto fetching = runtime::within(client->get_feature_flags(), *clock, kFetchLimit);
  auto fetched = co_await std::move(fetching);
  // Two layers of result: the outer one is empty when the time limit passed, the inner one carries
  // the API's own error.
  if (!fetched) {
    log::info(kTarget, "trace_debug: feature flag fetch timed out after {}s, retrying next tick",
              kFetchLimit.count());
    co_return;
  }
  if (!fetched->ok()) {
    log::info(kTarget, "trace_debug: feature flag fetch failed, retrying next tick: {}",
              fetched->error().message);
    co_return;
  }
  const auto& flags = (*fetched)->feature_flags;
  auto it = flags.find(std::string(kTraceFlag));
  // A flag missing from a successful answer counts as off, as does a value other than 1, so
  // removing the flag remotely restores the configured level.
  bool enabled = it != flags.end() && it->second == 1;
  log::debug(kTarget, "trace_debug: feature flags fetched, {}={}", kTraceFlag,
             enabled ? "true" : "false");
  apply_trace_flag(enabled);
}

}  // namespace desktop::services::trace_debug
