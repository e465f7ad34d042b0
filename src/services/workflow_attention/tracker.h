// The state the workflow-attention poll keeps between firings, and the steps that act on a
// poll's outcome: the baseline of the count, the owner of the session it was read with, and
// what the taskbar badge is believed to show.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.h"
#include "runtime/result.h"
#include "services/api_client/api_client.h"
#include "services/workflow_attention/notifier.h"

namespace desktop::services::workflow_attention {

struct BadgeState {
  enum class Kind : std::uint8_t { Unknown, Cleared, Shown };
  Kind kind = Kind::Unknown;
  std::uint32_t count = 0;  // Shown only

  static BadgeState unknown() { return {}; }
  static BadgeState cleared() { return {Kind::Cleared, 0}; }
  static BadgeState shown(std::uint32_t count) { return {Kind::Shown, count}; }
  bool operator==(const BadgeState&) const = default;
};

using PollOutcome =
    Result<api_client::WorkflowAttentionResponse, api_client::WorkflowAttentionError>;

class WorkflowAttentionTracker {
 public:
  template <class T>
  using Async = boost::asio::awaitable<T>;

  // The bearer value ("Bearer …") of the last accepted poll. Never logged.
  std::optional<std::string> owner_token;
  // The total of the last accepted poll.
  std::optional<std::uint32_t> last_total;
  BadgeState badge;

  // Applies a count or a failure; answers the event it emitted after a rise.
  Async<std::optional<WorkflowAttentionChanged>> handle_poll_result(
      PollOutcome outcome, std::chrono::system_clock::time_point now,
      WorkflowAttentionNotifier& notifier);
  // Brings the badge to `count` (0 clears it) unless it already shows that.
  Async<void> update_badge(std::uint32_t count, WorkflowAttentionNotifier& notifier);
  // Whether the web view still holds `token`; a change of session clears the badge.
  Async<bool> verify_session(api_client::ApiClient& client, std::string token,
                             WorkflowAttentionNotifier& notifier);
};

// The tracker behind the lock that keeps polls one at a time.
struct SharedTracker {
  runtime::AsyncMutex mutex;
  WorkflowAttentionTracker tracker;
};

// The owner claims of a bearer value, unverified: they only tell owners apart. None for
// anything that is not "Bearer " with a readable claims segment naming `sub` and `ws`.
std::optional<api_client::WorkflowAttentionOwner> decode_token_owner(std::string_view token);
bool same_token_owner(std::string_view a, std::string_view b);

}  // namespace desktop::services::workflow_attention
