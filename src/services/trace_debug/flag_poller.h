// The remote trace-debug flag: the poll schedule, the level switch and one poll of the
// signed-in user's feature flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <boost/asio/awaitable.hpp>

namespace desktop::services::cloud_logging {
struct ApiClientSlot;
}
namespace desktop::runtime {
class Clock;
}

namespace desktop::services::trace_debug {

inline constexpr std::string_view kTraceFlag = "app_trace_log_upload_enabled";
inline constexpr std::chrono::seconds kFetchLimit{10};

// "0 {b},{b+15},{b+30},{b+45} * * * * *" with b = (minute + 2) mod 60, the four in ascending order.
std::string trace_poll_schedule(std::uint32_t minute);

// Raises the effective level to TRACE, or puts the configured one back; a repeat changes and
// logs nothing, and a configured TRACE is never touched.
void apply_trace_flag(bool enabled);

// Holds the API-client slot for the whole fetch, which may take 10 s of `clock`.
boost::asio::awaitable<void> poll_trace_debug_flag(
    std::shared_ptr<cloud_logging::ApiClientSlot> slot, std::shared_ptr<runtime::Clock> clock);

}  // namespace desktop::services::trace_debug
